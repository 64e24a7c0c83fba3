/*
 * Reads a source image into a SourceRead: either six cube faces from separate files, laid side by
 * side in one strip, or one image whose tiles' first pyramid levels may be built on the pool as
 * rows arrive. After one image is read, its GPano fields may narrow an equirectangular source's
 * longitudes and latitudes, which drops those early levels. The layout is then taken from the
 * settings, a refusal prefixed with the file's quoted path. A video frame gets a layout but no
 * pyramids.
 */
#include "render/source/SourceFiles.h"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "render/base/Error.h"
#include "render/base/SafeFiles.h"
#include "render/image/ImageFiles.h"

namespace render {
namespace {

// The layout of the image at path, which a refusal names.
SourceLayout layoutOf(const std::string& path, const SourceSettings& source, int width,
                      int height) {
    try {
        return SourceLayout(source, width, height);
    } catch (const RenderError& error) {
        throw RenderError(quote(path) + ": " + error.what());
    }
}

// A cube's six faces from six files, side by side in one strip (right, left, up, down, front,
// back) as if read from one.
SourceRead readSixFaces(const std::string& path, const SourceSettings& source,
                        long long pixelBudget) {
    SourceRead read;
    Image& strip = read.image;
    for (int face = 0; face < cubeFaces; ++face) {
        const std::string file = faceFileName(source, path, CubeFace(face));
        Image image;
        readImage(file, pixelBudget, image, {});
        const int side = image.width;
        // The first face fixes the strip's size and format; every later face is checked against
        // it.
        if (face == 0) {
            // Checked before the strip is allocated: six faces of side 2000 make a 12000x2000
            // strip.
            checkPixelBudget("six faces side by side, ", (long long)side * cubeFaces, side,
                             pixelBudget);
            strip.width = side * cubeFaces;
            strip.height = side;
            strip.channels = image.channels;
            strip.storage = image.storage;
            strip.decode = image.decode;
        }
        // Square and as tall as the first face, so every face has the same side.
        if (image.width != image.height || image.width != strip.height ||
            image.channels != strip.channels || image.storage != strip.storage ||
            image.decode != strip.decode) {
            throw RenderError(quote(file) +
                              ": the six faces must be square and alike (size, channels, "
                              "precision, colour encoding)");
        }
        // Values per face row; a strip row holds six of them.
        const size_t row = size_t(side) * size_t(image.channels);
        const auto place = [&](auto& into, const auto& pixels, const char* what) {
            if (face == 0) {
                // Allocated once, on the first face, for the whole strip.
                resizeOrRefuse(into, row * cubeFaces * size_t(side), what);
            }
            for (int y = 0; y < side; ++y) {
                // Face f's row y starts at row * (y * 6 + f): with side 4 and 3 channels, row is
                // 12, and face 2's row 1 lands at 12 * 8 = 96.
                std::copy(
                    pixels.begin() + std::ptrdiff_t(row * size_t(y)),
                    pixels.begin() + std::ptrdiff_t(row * size_t(y + 1)),
                    into.begin() + std::ptrdiff_t(row * (size_t(y) * cubeFaces + size_t(face))));
            }
        };
        switch (image.storage) {
            case Image::Storage::Bytes:
                place(strip.bytes, image.bytes, "the cube's faces");
                break;
            case Image::Storage::Words:
                place(strip.words, image.words, "the cube's faces");
                break;
            case Image::Storage::Floats:
                place(strip.floats, image.floats, "the cube's faces");
                break;
        }
    }
    // The faces were placed in the strip in this fixed order, whatever order the settings gave.
    SourceSettings inStrip = source;
    inStrip.faceOrder = {CubeFace::Right, CubeFace::Left,  CubeFace::Up,
                         CubeFace::Down,  CubeFace::Front, CubeFace::Back};
    read.layout = SourceLayout(inStrip, strip.width, strip.height);
    return read;
}

// The part of the sphere a panorama's GPano fields say it covers, where the command line does
// not say; what the summary says of it. Fields that do not fit the image are refused.
std::string takePanoramaCrop(const std::string& path, const Image& image,
                             SourceSettings& settings) {
    const PanoramaCrop& crop = image.panorama;
    // Only for an equirectangular source whose range the command line left open; otherwise the
    // settings stand and there is no note.
    if (!crop.given() || settings.projection != SourceProjection::Equirect || settings.rangeGiven) {
        return "";
    }
    if (crop.width != image.width || crop.height != image.height || crop.fullWidth <= 0 ||
        crop.fullHeight <= 0 || crop.left + crop.width > crop.fullWidth ||
        crop.top + crop.height > crop.fullHeight) {
        throw RenderError(quote(path) + ": its GPano metadata says a " +
                          std::to_string(crop.width) + "x" + std::to_string(crop.height) +
                          " image at " + std::to_string(crop.left) + "," +
                          std::to_string(crop.top) + " of a " + std::to_string(crop.fullWidth) +
                          "x" + std::to_string(crop.fullHeight) + " panorama, and the image is " +
                          std::to_string(image.width) + "x" + std::to_string(image.height) +
                          " (give --env-longitudes and --env-latitudes)");
    }
    // Covering the whole panorama needs no change.
    if (crop.width == crop.fullWidth && crop.height == crop.fullHeight) {
        return "";  // the whole sphere, as read anyway
    }
    // With a full width of 8000, left 2000 and width 4000, longitudes run from -90 to 90; with a
    // full height of 4000, top 1000 and height 2000, latitudes run from -45 to 45.
    settings.longitudes[0] = -180.0 + 360.0 * crop.left / crop.fullWidth;
    settings.longitudes[1] = settings.longitudes[0] + 360.0 * crop.width / crop.fullWidth;
    settings.latitudes[1] = 90.0 - 180.0 * crop.top / crop.fullHeight;
    settings.latitudes[0] = settings.latitudes[1] - 180.0 * crop.height / crop.fullHeight;
    return "--env-longitudes " + shortNumber(settings.longitudes[0]) + "," +
           shortNumber(settings.longitudes[1]) + " --env-latitudes " +
           shortNumber(settings.latitudes[0]) + "," + shortNumber(settings.latitudes[1]) +
           " from the image's GPano metadata";
}

}  // namespace

SourceRead readSource(const std::string& path, const SourceSettings& settings,
                      long long pixelBudget, bool firstLevels, ThreadPool& pool) {
    if (namesSixFiles(settings, path)) {
        return readSixFaces(path, settings, pixelBudget);
    }
    SourceRead read;
    // Made before reading begins, as it waits on read.image's rows; if reading throws, its
    // destructor still stops and joins the helper.
    std::optional<FirstLevels> levels;
    if (firstLevels) {
        levels.emplace(settings, read.image, pool);
    }
    // Each call gives the number of rows read so far, which the helper waits on.
    readImage(path, pixelBudget, read.image, [&](int rows) {
        if (levels) {
            levels->arrived(rows);
        }
    });
    if (levels) {
        // Stops the helper and takes each tile's first level as far as it got.
        read.pyramids = levels->finish();
    }
    // A copy, as the GPano crop may change the ranges.
    SourceSettings own = settings;
    read.note = takePanoramaCrop(path, read.image, own);
    // The levels were laid out with the unmodified settings, so Source rebuilds every pyramid from
    // scratch after this.
    if (!read.note.empty()) {
        read.pyramids.clear();  // (built for the whole sphere, which wraps round)
    }
    read.layout = layoutOf(path, own, read.image.width, read.image.height);
    return read;
}

SourceRead readVideoFrame(VideoReader& video, long long index, const std::string& name,
                          const SourceSettings& settings) {
    SourceRead read;
    // A frame that cannot be read ends the video with VideoEnded rather than a RenderError.
    if (!video.read(index, read.image)) {
        throw VideoEnded{};
    }
    read.layout = layoutOf(name, settings, read.image.width, read.image.height);
    return read;
}

}  // namespace render
