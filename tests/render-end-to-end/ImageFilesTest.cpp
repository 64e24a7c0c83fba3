// End-to-end: real-world image layouts read as their plain form, broken files and hostile
// resources refused within bounds, and failed writes and signals that leave nothing behind.
#include <zlib.h>

#include <cfloat>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <thread>

#include "tests/render-end-to-end/RenderFixture.h"
#include "tests/tools/IccProfiles.h"

namespace {

using namespace corvala_test;
namespace fs = std::filesystem;

constexpr int W = 64, H = 32;

// Sanitizers map terabytes of shadow memory, and run many times slower: memory limits and
// measures, and time limits, are for the plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// The test picture in linear light: smooth in red and green, busy in blue.
float pixelValue(int x, int y, int c) {
    switch (c) {
        case 0:
            return float(x) / (W - 1);
        case 1:
            return float(y) / (H - 1);
        default:
            return float((x * 37 + y * 91) % 256) / 255.0f;
    }
}

// An orientation as its tag says the file is to be turned for viewing: where file pixel
// (x, y) of a file w x h is seen.
struct Turn {
    int tag;
    bool transposed;
    std::function<void(int x, int y, int w, int h, int& seenX, int& seenY)> seen;
};
const Turn turns[] = {
    {1, false, [](int x, int y, int, int, int& sx, int& sy) { sx = x, sy = y; }},
    {2, false, [](int x, int y, int w, int, int& sx, int& sy) { sx = w - 1 - x, sy = y; }},
    {3, false,
     [](int x, int y, int w, int h, int& sx, int& sy) { sx = w - 1 - x, sy = h - 1 - y; }},
    {4, false, [](int x, int y, int, int h, int& sx, int& sy) { sx = x, sy = h - 1 - y; }},
    // transpose; rotate 90 degrees clockwise; transverse; rotate 90 degrees anticlockwise
    {5, true, [](int x, int y, int, int, int& sx, int& sy) { sx = y, sy = x; }},
    {6, true, [](int x, int y, int, int h, int& sx, int& sy) { sx = h - 1 - y, sy = x; }},
    {7, true, [](int x, int y, int w, int h, int& sx, int& sy) { sx = h - 1 - y, sy = w - 1 - x; }},
    {8, true, [](int x, int y, int w, int, int& sx, int& sy) { sx = y, sy = w - 1 - x; }},
};

// The test picture laid out in a file that turn shows upright: its pixels, and the file's size.
std::vector<float> turned(const Turn& turn, int channels, int& fileWidth, int& fileHeight) {
    fileWidth = turn.transposed ? H : W;
    fileHeight = turn.transposed ? W : H;
    std::vector<float> values(size_t(W) * H * channels);
    for (int y = 0; y < fileHeight; ++y) {
        for (int x = 0; x < fileWidth; ++x) {
            int sx = 0, sy = 0;
            turn.seen(x, y, fileWidth, fileHeight, sx, sy);
            for (int c = 0; c < channels; ++c) {
                values[(size_t(y) * fileWidth + x) * channels + c] = pixelValue(sx, sy, c);
            }
        }
    }
    return values;
}

// One flat Radiance pixel.
std::string rgbe(float r, float g, float b) {
    const float largest = std::max({r, g, b});
    if (largest < 1e-32f) {
        return std::string(4, '\0');
    }
    int exponent = 0;
    const float scale = std::frexp(largest, &exponent) * 256.0f / largest;
    return {char(int(r * scale)), char(int(g * scale)), char(int(b * scale)), char(exponent + 128)};
}

class ImageFilesTest : public RenderTest {
  protected:
    // The panorama lens at the panorama's own size, one bilinear tap per pixel: the picture
    // as read, mirrored left to right.
    std::vector<float> seen(const std::string& file, const std::string& extra = "") {
        const std::string out = file + ".seen.exr";
        const Outcome run = render("--lens environmentLense --size 64x32 --filter bilinear --env " +
                                   path(file) + " --depth float " + extra + " --out " + path(out));
        EXPECT_EQ(run.status, 0) << file << ": " << run.errors;
        int width = 0, height = 0;
        return run.status == 0 ? readFloats(out, width, height) : std::vector<float>();
    }

    void writeTiled(const std::string& name, OIIO::TypeDesc type, bool mipmapped) {
        std::vector<float> values(size_t(W) * H * 3);
        for (size_t i = 0; i < values.size(); ++i) {
            values[i] = pixelValue(int(i / 3 % W), int(i / 3 / W), int(i % 3));
        }
        auto output = OIIO::ImageOutput::create(path(name));
        ASSERT_TRUE(output);
        OIIO::ImageSpec spec(W, H, 3, type);
        spec.tile_width = spec.tile_height = 16;
        if (mipmapped) {
            spec.attribute("textureformat", "Plain Texture");  // as texture tools write them
        }
        ASSERT_TRUE(output->open(path(name), spec)) << output->geterror();
        ASSERT_TRUE(output->write_image(OIIO::TypeDesc::FLOAT, values.data()));
        // Smaller levels of another colour: only the full-resolution one is the picture.
        for (int w = W / 2, h = H / 2; mipmapped && w >= 1 && h >= 1; w /= 2, h /= 2) {
            OIIO::ImageSpec level(w, h, 3, type);
            level.tile_width = level.tile_height = 16;
            ASSERT_TRUE(output->open(path(name), level, OIIO::ImageOutput::AppendMIPLevel))
                << output->geterror();
            const std::vector<float> red(size_t(w) * h * 3, 0.9f);
            ASSERT_TRUE(output->write_image(OIIO::TypeDesc::FLOAT, red.data()));
        }
        ASSERT_TRUE(output->close());
    }

    void writePicture(const std::string& name, OIIO::TypeDesc type, int channels = 3) {
        std::vector<float> values(size_t(W) * H * channels);
        for (size_t i = 0; i < values.size(); ++i) {
            values[i] = pixelValue(int(i / channels % W), int(i / channels / W), int(i % channels));
        }
        writeFile(name, W, H, channels, type, values.data(), OIIO::TypeDesc::FLOAT);
    }
};

float largestDifference(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size() || a.empty()) {
        return INFINITY;
    }
    float worst = 0.0f;
    for (size_t i = 0; i < a.size(); ++i) {
        worst = std::max(worst, std::fabs(a[i] - b[i]));
    }
    return worst;
}

// PNG frames are compressed band by band on the rendering threads: whatever the height (one
// row, a band, a band and a row) and depth, the chunks are whole, the bands make one zlib
// stream whose checksum holds, and the pixels are those the TIFF writer stores.
TEST_F(ImageFilesTest, PngFramesAreOneStreamOfBands) {
    for (const char* depth : {"8", "16"}) {
        for (const char* size : {"7x1", "33x16", "20x17", "64x53"}) {
            SCOPED_TRACE(std::string(size) + " at " + depth);
            const std::string view = std::string("--fov 200 --size ") + size + " --depth " + depth;
            ASSERT_EQ(render(view + " --out " + path("frame.png")).status, 0);
            ASSERT_EQ(render(view + " --out " + path("frame.tif")).status, 0);

            const std::string png = readText("frame.png");
            std::string stream;
            int width = 0, height = 0, bytesPerPixel = 0;
            for (size_t at = 8; at + 12 <= png.size();) {
                const auto word = [&](size_t i) {
                    return std::uint32_t(static_cast<unsigned char>(png[i])) << 24 |
                           std::uint32_t(static_cast<unsigned char>(png[i + 1])) << 16 |
                           std::uint32_t(static_cast<unsigned char>(png[i + 2])) << 8 |
                           std::uint32_t(static_cast<unsigned char>(png[i + 3]));
                };
                const std::uint32_t length = word(at);
                ASSERT_LE(at + 12 + length, png.size());
                const std::string typeAndData = png.substr(at + 4, 4 + length);
                EXPECT_EQ(word(at + 8 + length), crc32(typeAndData)) << typeAndData.substr(0, 4);
                if (typeAndData.compare(0, 4, "IHDR") == 0) {
                    width = int(word(at + 8));
                    height = int(word(at + 12));
                    bytesPerPixel = 4 * (png[at + 16] == 16 ? 2 : 1);
                } else if (typeAndData.compare(0, 4, "IDAT") == 0) {
                    stream += typeAndData.substr(4);
                }
                at += 12 + length;
            }
            std::vector<unsigned char> raw(size_t(height) * (size_t(width) * bytesPerPixel + 1) +
                                           1);
            z_stream inflater{};
            ASSERT_EQ(inflateInit(&inflater), Z_OK);
            inflater.next_in = reinterpret_cast<Bytef*>(stream.data());
            inflater.avail_in = uInt(stream.size());
            inflater.next_out = raw.data();
            inflater.avail_out = uInt(raw.size());
            EXPECT_EQ(inflate(&inflater, Z_FINISH), Z_STREAM_END) << "the checksum, or the end";
            EXPECT_EQ(inflater.avail_in, 0u) << "data after the stream";
            EXPECT_EQ(inflater.total_out, raw.size() - 1) << "a filter byte and a row per row";
            inflateEnd(&inflater);

            EXPECT_EQ(read("frame.png").rgba, read("frame.tif").rgba);
            int w = 0, h = 0;
            EXPECT_TRUE(readFloats("frame.png", w, h) == readFloats("frame.tif", w, h));
        }
    }
}

// A PNG that embeds the sRGB profile, as image editors save one, is read by the renderer's
// own reader, as the same PNG without it; one with another profile goes to the image library,
// which reads it as sRGB too.
TEST_F(ImageFilesTest, AnEmbeddedSrgbProfileStaysOnTheRenderersOwnReader) {
    writePicture("plain.png", OIIO::TypeDesc::UINT8);
    const std::string png = readText("plain.png");
    const auto withProfile = [&](const std::string& profile) {
        uLongf size = compressBound(uLong(profile.size()));
        std::string compressed(size, '\0');
        EXPECT_EQ(
            compress2(reinterpret_cast<Bytef*>(compressed.data()), &size,
                      reinterpret_cast<const Bytef*>(profile.data()), uLong(profile.size()), 9),
            Z_OK);
        compressed.resize(size);
        return png.substr(0, 33) +
               pngChunk("iCCP" + std::string("ICC profile") + std::string(2, '\0') + compressed) +
               png.substr(33);
    };
    // (A PNG out: the renderer writes it itself.)
    const std::string view = " --lens environmentLense --size 64x32 --depth 16 --env ";
    // Whether the renderer opens the image library's module to read the PNG name.
    const auto readByLibrary = [&](const std::string& name) {
        const Outcome traced = run(
            // (The leak checker cannot run under a tracer.)
            "ASAN_OPTIONS=detect_leaks=0 exec strace -f -qq -e trace=openat -o '" +
            path("trace.txt") + "' '" + binFolder() + "/corvala-render'" + view + path(name) +
            " --out " + path("out-" + name) + " > /dev/null 2>&1");
        EXPECT_EQ(traced.status, 0);
        return readText("trace.txt").find("corvala_imageio") != std::string::npos;
    };
    EXPECT_FALSE(readByLibrary("plain.png"));
    const struct {
        const char* name;
        std::string profile;
        bool library;
    } cases[] = {
        {"srgb-table.png", srgbProfile(tableCurve(1024)), false},
        {"srgb-parametric.png", srgbProfile(srgbParametricCurve()), false},
        {"display-p3.png", displayP3Profile(), true},
        {"gamma-2.2.png", srgbProfile(tableCurve(1, 2.2)), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(c.name, withProfile(c.profile));
        EXPECT_EQ(readByLibrary(c.name), c.library);
        EXPECT_EQ(readText("out-" + std::string(c.name)), readText("out-plain.png"));
    }
}

// The renderer reads the common PNGs itself. Each kind (8 and 16 bits, with and without
// alpha, rows filtered every way an encoder filters them) reads exactly as the image library
// reads it (the same file with an unknown chunk goes to the library); damage anywhere in the
// pixels is one line and status 2.
TEST_F(ImageFilesTest, PngsReadAsTheImageLibraryReadsThem) {
    // The chunks of a PNG, as (offset, length) of each chunk's type and data.
    const auto chunks = [](const std::string& png) {
        std::vector<std::pair<size_t, size_t>> found;
        for (size_t at = 8; at + 12 <= png.size();) {
            const size_t length = size_t(static_cast<unsigned char>(png[at])) << 24 |
                                  size_t(static_cast<unsigned char>(png[at + 1])) << 16 |
                                  size_t(static_cast<unsigned char>(png[at + 2])) << 8 |
                                  size_t(static_cast<unsigned char>(png[at + 3]));
            found.emplace_back(at + 4, length + 4);
            at += 12 + length;
        }
        return found;
    };
    const std::string view = "--lens environmentLense --size 64x32 --depth float --env ";
    for (const auto& [type, channels] : {std::pair{OIIO::TypeDesc::UINT8, 3},
                                         {OIIO::TypeDesc::UINT8, 4},
                                         {OIIO::TypeDesc::UINT16, 3},
                                         {OIIO::TypeDesc::UINT16, 4}}) {
        SCOPED_TRACE(std::string(OIIO::TypeDesc(type).c_str()) + " x " + std::to_string(channels));
        // Noise with some structure, so that the encoder picks every filter somewhere.
        std::vector<float> noise(size_t(W) * H * channels);
        for (size_t i = 0; i < noise.size(); ++i) {
            const size_t x = i / channels % W, y = i / channels / W, c = i % channels;
            noise[i] =
                float((x * x * 7 + y * 13 + c * 101 + (x ^ y) * 29 + i * i % 97) % 256) / 255.0f;
        }
        writeFile("kind.png", W, H, channels, type, noise.data(), OIIO::TypeDesc::FLOAT);
        const std::string png = readText("kind.png");
        writeText("library.png", png.substr(0, 33) + pngChunk("zzZzunknown") + png.substr(33));
        ASSERT_EQ(render(view + path("kind.png") + " --out " + path("own.exr")).status, 0);
        ASSERT_EQ(render(view + path("library.png") + " --out " + path("library.exr")).status, 0);
        int width = 0, height = 0;
        EXPECT_TRUE(readFloats("own.exr", width, height) ==
                    readFloats("library.exr", width, height));
    }

    // Colour chunks that fail their checksum, length or value count as absent in both
    // readers: a gamma of 1.0 beside a broken sRGB chunk is a gamma of 1.0.
    {
        writePicture("deep.png", OIIO::TypeDesc::UINT16);
        const std::string deep = readText("deep.png");
        const std::string linear = pngChunk("gAMA" + bigEndian(100000));
        std::string badCrc = pngChunk("sRGB" + std::string(1, '\0'));
        badCrc.back() = char(badCrc.back() ^ 1);
        std::string gammaBadCrc = linear;
        gammaBadCrc.back() = char(gammaBadCrc.back() ^ 1);
        const std::pair<const char*, std::string> colourChunks[] = {
            {"sRGB with a bad checksum", linear + badCrc},
            {"sRGB of length 0", linear + pngChunk("sRGB")},
            {"sRGB of length 4", linear + pngChunk("sRGB" + bigEndian(0))},
            {"sRGB with intent 9", linear + pngChunk("sRGB\x09")},
            {"a sound sRGB", linear + pngChunk("sRGB" + std::string(1, '\0'))},
            {"gAMA with a bad checksum", gammaBadCrc},
            {"a gamma of 0", pngChunk("gAMA" + bigEndian(0))},
            {"a gamma of 1.0 alone", linear},
            {"a gamma of 1/1.8 alone", pngChunk("gAMA" + bigEndian(55556))},
            // (What image tools write for sRGB, with and without chromaticities.)
            {"a gamma of 1/2.2", pngChunk("gAMA" + bigEndian(45455))},
            {"a gamma of 1/2.2 and chromaticities",
             pngChunk("gAMA" + bigEndian(45455)) +
                 pngChunk("cHRM" + bigEndian(31270) + bigEndian(32900) + bigEndian(64000) +
                          bigEndian(33000) + bigEndian(30000) + bigEndian(60000) +
                          bigEndian(15000) + bigEndian(6000))},
        };
        for (const auto& [name, inserted] : colourChunks) {
            SCOPED_TRACE(name);
            writeText("colour.png", deep.substr(0, 33) + inserted + deep.substr(33));
            writeText("colour-library.png",
                      deep.substr(0, 33) + inserted + pngChunk("zzZzunknown") + deep.substr(33));
            ASSERT_EQ(render(view + path("colour.png") + " --out " + path("own.exr")).status, 0);
            ASSERT_EQ(
                render(view + path("colour-library.png") + " --out " + path("library.exr")).status,
                0);
            int width = 0, height = 0;
            EXPECT_TRUE(readFloats("own.exr", width, height) ==
                        readFloats("library.exr", width, height));
        }
        // A gamma of 1/2.2 is sRGB: the picture reads as it does with no colour chunk at all.
        ASSERT_EQ(render(view + path("deep.png") + " --out " + path("plain.exr")).status, 0);
        int width = 0, height = 0;
        EXPECT_TRUE(readFloats("own.exr", width, height) == readFloats("plain.exr", width, height));
    }

    writePicture("plain.png", OIIO::TypeDesc::UINT8);
    const std::string png = readText("plain.png");
    size_t data = 0, length = 0;  // the first IDAT's data
    for (const auto& [at, size] : chunks(png)) {
        if (png.compare(at, 4, "IDAT") == 0) {
            data = at + 4, length = size - 4;
            break;
        }
    }
    ASSERT_GT(length, 8u);
    std::string flipped = png;  // a byte of the compressed pixels, the chunk's checksum fixed up
    flipped[data + length / 2] = char(flipped[data + length / 2] ^ 0x5a);
    flipped.replace(data + length, 4, bigEndian(crc32(flipped.substr(data - 4, length + 4))));
    std::string badChecksum = png;
    badChecksum[data + length] = char(badChecksum[data + length] ^ 1);
    // A 4x2 RGB PNG around a zlib stream of the rows given.
    const auto pngOfStream = [](const std::string& stream) {
        return "\x89PNG\r\n\x1a\n" +
               pngChunk("IHDR" + bigEndian(4) + bigEndian(2) +
                        std::string("\x08\x02\x00\x00\x00", 5)) +
               pngChunk("IDAT" + stream) + pngChunk("IEND");
    };
    const auto deflated = [](const std::string& raw) {
        std::string packed(compressBound(uLong(raw.size())), '\0');
        uLongf size = uLongf(packed.size());
        compress(reinterpret_cast<Bytef*>(packed.data()), &size,
                 reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()));
        packed.resize(size);
        return packed;
    };
    std::string rows(2 * (1 + 4 * 3), '\x40');
    rows[0] = rows[13] = '\0';  // no filter
    const std::string whole = deflated(rows);
    const std::tuple<const char*, std::string, const char*> damaged[] = {
        {"past.png", pngOfStream(deflated(rows + "abc")), "3 bytes past the last row"},
        {"short.png", pngOfStream(deflated(rows.substr(0, 20))),
         "fewer rows than the image has: 1 of 2"},
        {"no-checksum.png", pngOfStream(whole.substr(0, whole.size() - 4)),
         "no checksum after the last row"},
        {"cut.png", png.substr(0, data + length / 2), "cut.png\": corrupt image"},
        {"flipped.png", flipped, "flipped.png\": corrupt image"},
        {"checksum.png", badChecksum, "checksum.png\": corrupt image"},
        {"no-pixels.png", png.substr(0, data - 8) + pngChunk("IEND"), "no-pixels.png\": not a"},
    };
    for (const auto& [name, bytes, message] : damaged) {
        SCOPED_TRACE(name);
        writeText(name, bytes);
        const Outcome run = render(view + path(name) + " --out " + path("out.exr"));
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.errors.find(message), std::string::npos) << run.errors;
        EXPECT_FALSE(fs::exists(path("out.exr")));
    }
}

TEST_F(ImageFilesTest, RealWorldLayoutsReadAsTheirPlainForm) {
    writePicture("plain.exr", OIIO::TypeDesc::HALF);
    writePicture("plain.tif", OIIO::TypeDesc::UINT8);
    writePicture("plain.jpg", OIIO::TypeDesc::UINT8);
    writeTiled("tiled.exr", OIIO::TypeDesc::HALF, false);
    writeTiled("mipmapped.exr", OIIO::TypeDesc::HALF, true);
    writeTiled("tiled.tif", OIIO::TypeDesc::UINT8, false);
    // Red and green alone: blue is black, and nothing is transparent.
    std::vector<float> redGreen(size_t(W) * H * 2), redGreenBlack(size_t(W) * H * 3, 0.0f);
    for (int i = 0; i < W * H; ++i) {
        for (int c = 0; c < 2; ++c) {
            redGreen[size_t(i) * 2 + c] = redGreenBlack[size_t(i) * 3 + c] =
                pixelValue(i % W, i / W, c);
        }
    }
    writeFile("rg.exr", W, H, 2, OIIO::TypeDesc::HALF, redGreen.data(), OIIO::TypeDesc::FLOAT);
    writeFile("rgb0.exr", W, H, 3, OIIO::TypeDesc::HALF, redGreenBlack.data(),
              OIIO::TypeDesc::FLOAT);
    // A picture placed on a page (a PNG's oFFs, a TIFF's position) is the same picture.
    {
        auto output = OIIO::ImageOutput::create(path("placed.tif"));
        OIIO::ImageSpec spec(W, H, 3, OIIO::TypeDesc::UINT8);
        spec.x = 100;
        spec.y = 50;
        std::vector<float> values(size_t(W) * H * 3);
        for (size_t i = 0; i < values.size(); ++i) {
            values[i] = pixelValue(int(i / 3 % W), int(i / 3 / W), int(i % 3));
        }
        ASSERT_TRUE(output->open(path("placed.tif"), spec));
        ASSERT_TRUE(output->write_image(OIIO::TypeDesc::FLOAT, values.data()));
        ASSERT_TRUE(output->close());
    }

    struct Case {
        const char* name;
        const char* file;
        const char* plain;
        float tolerance;
    };
    std::vector<Case> cases = {
        {"tiled EXR", "tiled.exr", "plain.exr", 0.0f},
        {"tiled, mip-mapped EXR", "mipmapped.exr", "plain.exr", 0.0f},
        {"tiled TIFF", "tiled.tif", "plain.tif", 0.0f},
        {"EXR of red and green", "rg.exr", "rgb0.exr", 0.0f},
        {"TIFF placed on a page", "placed.tif", "plain.tif", 0.0f},
    };
    // Every orientation tag of a TIFF, and a JPEG's EXIF orientation.
    std::vector<std::string> names;
    for (const Turn& turn : turns) {
        int fileWidth = 0, fileHeight = 0;
        const std::vector<float> values = turned(turn, 3, fileWidth, fileHeight);
        for (const char* extension : {"tif", "jpg"}) {
            if (std::string(extension) == "jpg" && turn.tag != 6) {
                continue;
            }
            const std::string name = "turned" + std::to_string(turn.tag) + "." + extension;
            auto output = OIIO::ImageOutput::create(path(name));
            OIIO::ImageSpec spec(fileWidth, fileHeight, 3, OIIO::TypeDesc::UINT8);
            spec.attribute("Orientation", turn.tag);
            ASSERT_TRUE(output->open(path(name), spec));
            ASSERT_TRUE(output->write_image(OIIO::TypeDesc::FLOAT, values.data()));
            ASSERT_TRUE(output->close());
            names.push_back(name);
        }
    }
    for (size_t i = 0; i < names.size(); ++i) {
        const bool jpeg = names[i].find(".jpg") != std::string::npos;
        // (A JPEG's blocks fall elsewhere on a turned picture: a little noise in busy blue.)
        cases.push_back({names[i].c_str(), names[i].c_str(), jpeg ? "plain.jpg" : "plain.tif",
                         jpeg ? 0.25f : 0.0f});
    }
    // Every scan order of a Radiance file: rows or columns first, each from either end. The
    // first axis runs across the file's lines, the second along each; -Y runs down the
    // picture, +X to the right.
    struct Order {
        const char* header;
        bool rowsFirst;
        bool firstFromStart;  // from the top (-Y) or the left (+X)
        bool secondFromStart;
    };
    const Order orders[] = {
        {"-Y 32 +X 64", true, true, true},   {"+Y 32 +X 64", true, false, true},
        {"-Y 32 -X 64", true, true, false},  {"+Y 32 -X 64", true, false, false},
        {"+X 64 -Y 32", false, true, true},  {"+X 64 +Y 32", false, true, false},
        {"-X 64 -Y 32", false, false, true}, {"-X 64 +Y 32", false, false, false},
    };
    std::vector<std::string> hdrNames;
    for (const Order& order : orders) {
        std::string data;
        const int lines = order.rowsFirst ? H : W, along = order.rowsFirst ? W : H;
        for (int line = 0; line < lines; ++line) {
            for (int k = 0; k < along; ++k) {
                const int a = order.firstFromStart ? line : lines - 1 - line;
                const int b = order.secondFromStart ? k : along - 1 - k;
                const int x = order.rowsFirst ? b : a, y = order.rowsFirst ? a : b;
                data += rgbe(pixelValue(x, y, 0), pixelValue(x, y, 1), pixelValue(x, y, 2));
            }
        }
        std::string name = std::string("order ") + order.header + ".hdr";
        std::replace(name.begin(), name.end(), ' ', '_');
        writeText(name, "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n" + std::string(order.header) +
                            "\n" + data);
        hdrNames.push_back(name);
    }
    for (const std::string& name : hdrNames) {
        cases.push_back({name.c_str(), name.c_str(), hdrNames[0].c_str(), 0.0f});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> plain = seen(c.plain);
        EXPECT_LE(largestDifference(seen(c.file), plain), c.tolerance);
    }
    // The plain forms themselves are the picture (the Radiance file's codes to 1%).
    const std::vector<float> radiance = seen(hdrNames[0]);
    ASSERT_EQ(radiance.size(), size_t(W) * H * 4);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            for (int c = 0; c < 3; ++c) {
                const float want = pixelValue(W - 1 - x, y, c);
                ASSERT_NEAR(radiance[(size_t(y) * W + x) * 4 + c], want, 0.01f + want / 100);
            }
        }
    }
}

TEST_F(ImageFilesTest, NothingThatIsNotANumberSpreadsThroughTheFilters) {
    // A NaN at a pole, infinities and the largest floats, against the same picture with what
    // they are read as: nothing, and the largest value the file holds.
    struct Case {
        const char* name;
        OIIO::TypeDesc type;
        float largest;
    };
    for (const Case& c : {Case{"float", OIIO::TypeDesc::FLOAT, FLT_MAX},
                          Case{"half", OIIO::TypeDesc::HALF, 65504.0f}}) {
        SCOPED_TRACE(c.name);
        std::vector<float> hostile(size_t(W) * H * 3, 0.25f), meant = hostile;
        hostile[0] = NAN, meant[0] = 0.0f;
        hostile[3 * 40 + 1] = INFINITY, meant[3 * 40 + 1] = c.largest;
        hostile[3 * (W * 20 + 10)] = -INFINITY, meant[3 * (W * 20 + 10)] = -c.largest;
        if (c.type == OIIO::TypeDesc::FLOAT) {
            hostile[3 * (W * 25 + 30) + 2] = meant[3 * (W * 25 + 30) + 2] = 3e38f;
        }
        writeFile(std::string("hostile-") + c.name + ".exr", W, H, 3, c.type, hostile.data(),
                  OIIO::TypeDesc::FLOAT);
        writeFile(std::string("meant-") + c.name + ".exr", W, H, 3, c.type, meant.data(),
                  OIIO::TypeDesc::FLOAT);
        for (const char* view : {"--fov 180 --pitch 90 --size 48x48", "--fov 180 --size 48x48"}) {
            SCOPED_TRACE(view);
            for (const char* filter : {"footprint", "bilinear"}) {
                SCOPED_TRACE(filter);
                const auto dome = [&](const std::string& input) {
                    const std::string out = input + ".dome.exr";
                    const Outcome run =
                        render(std::string(view) + " --filter " + filter + " --env " + path(input) +
                               " --depth float --out " + path(out));
                    EXPECT_EQ(run.status, 0) << run.errors;
                    int width = 0, height = 0;
                    return readFloats(out, width, height);
                };
                const std::vector<float> fromHostile =
                    dome(std::string("hostile-") + c.name + ".exr");
                EXPECT_EQ(fromHostile, dome(std::string("meant-") + c.name + ".exr"));
                EXPECT_TRUE(std::all_of(fromHostile.begin(), fromHostile.end(),
                                        [](float v) { return std::isfinite(v); }));
            }
        }
    }
}

TEST_F(ImageFilesTest, BrokenFilesAndHostileResourcesEndWithinBounds) {
    writePicture("plain.png", OIIO::TypeDesc::UINT8);
    const std::string png = readText("plain.png");
    writeText("far.png", pngPlacedAt(png, 0, INT_MAX - 16));
    writeText("farthest.png", pngPlacedAt(png, 0, INT_MAX));
    writeText("near.png", pngPlacedAt(png, 7, 1000000));
    // Placed where the last row is still inside 2^31, but the image library's read-ahead is
    // not; on the other axis, and below the origin; just inside the limit.
    writeText("last-row-inside.png", pngPlacedAt(png, 0, INT_MAX - 255));
    writeText("far-right.png", pngPlacedAt(png, INT_MAX - 255, 0));
    writeText("far-above.png", pngPlacedAt(png, 0, INT_MIN + 255));
    writeText("at-limit.png", pngPlacedAt(png, -(1 << 30), (1 << 30) - H));
    for (const bool tiles : {false, true}) {
        auto output = OIIO::ImageOutput::create(path("far.tif"));
        OIIO::ImageSpec spec(W, H, 3, OIIO::TypeDesc::UINT8);
        spec.y = INT_MAX - 255;
        if (tiles) {
            spec.tile_width = spec.tile_height = 16;
        }
        const std::vector<unsigned char> grey(size_t(W) * H * 3, 100);
        ASSERT_TRUE(output->open(path(tiles ? "far-tiles.tif" : "far.tif"), spec));
        ASSERT_TRUE(output->write_image(OIIO::TypeDesc::UINT8, grey.data()));
        ASSERT_TRUE(output->close());
    }
    // A 58-byte PNG whose header claims 2^28 16-bit RGBA pixels in one row, with a 1-byte stream.
    writeText("claim.png", "\x89PNG\r\n\x1a\n" +
                               pngChunk("IHDR" + bigEndian(1u << 28) + bigEndian(1) +
                                        std::string("\x10\x06\x00\x00\x00", 5)) +
                               pngChunk("IDAT\x78") + pngChunk("IEND"));
    // The same for the image library (an unknown chunk sends it there), and a Radiance file
    // claiming 2^28 pixels: the allocation for the claim would pass 1 GiB.
    writeText("claim-library.png", "\x89PNG\r\n\x1a\n" +
                                       pngChunk("IHDR" + bigEndian(1000000) + bigEndian(250) +
                                                std::string("\x10\x06\x00\x00\x00", 5)) +
                                       pngChunk("zzZzunknown") + pngChunk("IDAT\x78") +
                                       pngChunk("IEND"));
    writeText("claim.hdr", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 16384 +X 16384\n\x02\x02\x40");
    // Deflate strips and tiles with damage inside: the TIFF library says so, its reader above
    // it does not.
    for (const bool tiles : {false, true}) {
        const std::string name = tiles ? "damaged-tiles.tif" : "damaged-strips.tif";
        std::vector<unsigned char> noise(size_t(W) * H * 3);
        std::uint32_t state = 1;
        for (unsigned char& value : noise) {
            state = state * 1664525u + 1013904223u;
            value = (unsigned char)(state >> 24);
        }
        auto output = OIIO::ImageOutput::create(path(name));
        OIIO::ImageSpec spec(W, H, 3, OIIO::TypeDesc::UINT8);
        spec.attribute("compression", "zip");
        spec.attribute("tiff:rowsperstrip", 8);
        if (tiles) {
            spec.tile_width = spec.tile_height = 16;
        }
        ASSERT_TRUE(output->open(path(name), spec));
        ASSERT_TRUE(output->write_image(OIIO::TypeDesc::UINT8, noise.data()));
        ASSERT_TRUE(output->close());
        std::string bytes = readText(name);
        for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) {  // amid the data
            bytes[i] = char(bytes[i] ^ 0x5a);
        }
        writeText(name, bytes);
    }
    // A progressive JPEG that repeats its last scan, as no encoder would.
    {
        auto output = OIIO::ImageOutput::create(path("progressive.jpg"));
        OIIO::ImageSpec spec(W, H, 3, OIIO::TypeDesc::UINT8);
        spec.attribute("jpeg:progressive", 1);
        std::vector<unsigned char> grey(size_t(W) * H * 3, 128);
        ASSERT_TRUE(output->open(path("progressive.jpg"), spec));
        ASSERT_TRUE(output->write_image(OIIO::TypeDesc::UINT8, grey.data()));
        ASSERT_TRUE(output->close());
        const std::string jpeg = readText("progressive.jpg");
        const size_t lastScan = jpeg.rfind("\xff\xda");
        const size_t end = jpeg.rfind("\xff\xd9");
        ASSERT_NE(lastScan, std::string::npos);
        std::string repeated = jpeg.substr(0, end);
        for (int i = 0; i < 150; ++i) {
            repeated += jpeg.substr(lastScan, end - lastScan);
        }
        writeText("rescanned.jpg", repeated + "\xff\xd9");
    }
    // A small TIFF padded to a gigabyte (a sparse file), and one with a thousand channels.
    writePicture("padded.tif", OIIO::TypeDesc::UINT8);
    fs::resize_file(path("padded.tif"), size_t(1) << 30);
    {
        std::vector<unsigned char> many(size_t(256) * 128 * 1000, 77);
        writeFile("channels.tif", 256, 128, 1000, OIIO::TypeDesc::UINT8, many.data(),
                  OIIO::TypeDesc::UINT8);
    }
    // A panorama too large for the memory the process may have.
    {
        std::vector<unsigned char> flat(size_t(16384) * 3, 90);
        auto output = OIIO::ImageOutput::create(path("large.png"));
        OIIO::ImageSpec spec(16384, 8192, 3, OIIO::TypeDesc::UINT8);
        ASSERT_TRUE(output->open(path("large.png"), spec));
        for (int y = 0; y < 8192; ++y) {
            ASSERT_TRUE(output->write_scanline(y, 0, OIIO::TypeDesc::UINT8, flat.data()));
        }
        ASSERT_TRUE(output->close());
    }

    struct Case {
        const char* name;
        std::string arguments;
        int status;
        const char* message;  // in the one error line
        long memoryKiB;       // the memory the process may map
    };
    const std::string common = "--lens environmentLense --size 64x32 ";
    const long ample = 1L << 20;  // 1 GiB
    const Case cases[] = {
        {"PNG placed near 2^31", common + "--env " + path("far.png"), 2, "origin", ample},
        {"PNG placed at 2^31 - 1", common + "--env " + path("farthest.png"), 2, "origin", ample},
        {"PNG placed far but inside", common + "--env " + path("near.png"), 0, "", ample},
        {"PNG whose last row is inside 2^31", common + "--env " + path("last-row-inside.png"), 2,
         "unsupported origin 0, 2147483392", ample},
        {"PNG placed near 2^31 across", common + "--env " + path("far-right.png"), 2, "origin",
         ample},
        {"PNG placed near -2^31", common + "--env " + path("far-above.png"), 2, "origin", ample},
        {"PNG at the placement limit", common + "--env " + path("at-limit.png"), 0, "", ample},
        {"TIFF strips placed near 2^31", common + "--env " + path("far.tif"), 2, "origin", ample},
        {"TIFF tiles placed near 2^31", common + "--env " + path("far-tiles.tif"), 2, "origin",
         ample},
        {"a 58-byte PNG claiming 2^28 pixels", common + "--env " + path("claim.png"), 2,
         "a file of 58 bytes cannot hold 268435456x1 pixels", 256L << 10},
        {"a PNG for the image library claiming 1000000x250",
         common + "--env " + path("claim-library.png"), 2, "cannot hold 1000000x250 pixels", ample},
        {"a Radiance file claiming 16384x16384", common + "--env " + path("claim.hdr"), 2,
         "cannot hold 16384x16384 pixels", ample},
        {"damaged deflate strips", common + "--env " + path("damaged-strips.tif"), 2,
         "damaged-strips.tif\": corrupt image", ample},
        {"damaged deflate tiles", common + "--env " + path("damaged-tiles.tif"), 2,
         "damaged-tiles.tif\": corrupt image", ample},
        {"150 repeated scans", common + "--env " + path("rescanned.jpg"), 2, "scans", ample},
        {"TIFF padded to 1 GiB", common + "--env " + path("padded.tif"), 0, "", ample},
        {"a thousand channels", common + "--env " + path("channels.tif"), 0, "", ample},
        {"a panorama larger than memory", common + "--env " + path("large.png"), 2,
         "out of memory: ", ample},
        {"100000 frames of a missing sequence",
         common + "--frames 100000 --env " + path("missing.%d.png"), 2, "missing.1.png", ample},
        // (Room for each worker's malloc arena, 64 MB of address space apiece, however many the
        // allocator makes as threads meet; a thousand threads' stacks alone would take 8 GiB.)
        {"1024 threads on a wide frame",
         "--size 65535x64 --threads 1024 --depth float --out " + path("wide.exr"), 0, "",
         2 * ample},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool outOfMemory = std::string(c.message) == "out of memory: ";
        if (sanitized && outOfMemory) {
            continue;
        }
        std::string arguments = c.arguments;
        if (arguments.find("--out") == std::string::npos) {
            arguments += " --out " + path("out.png");
        }
        const auto start = std::chrono::steady_clock::now();
        const Outcome run =
            render(arguments, sanitized ? "" : "ulimit -v " + std::to_string(c.memoryKiB) + "; ");
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(run.status, c.status) << run.errors;
        EXPECT_TRUE(sanitized || seconds < 20.0) << seconds << " s";
        if (c.status == 0) {
            EXPECT_EQ(run.errors, "");
        } else {
            EXPECT_EQ(run.errors.rfind("corvala-render: error: ", 0), 0u) << run.errors;
            EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
            EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
            EXPECT_FALSE(fs::exists(path("out.png")));
        }
        fs::remove(path("out.png"));
        fs::remove(path("wide.exr"));
    }

    // Peak memory follows the pixels: a tall image as a square one of as many pixels, and a
    // frame of many threads as one of one.
    if (sanitized) {
        return;
    }
    std::vector<unsigned char> grey(size_t(2) << 22, 100);
    writeFile("tall.tif", 2, 1 << 22, 1, OIIO::TypeDesc::UINT8, grey.data(), OIIO::TypeDesc::UINT8);
    writeFile("square.tif", 2896, 2896, 1, OIIO::TypeDesc::UINT8, grey.data(),
              OIIO::TypeDesc::UINT8);
    const Outcome tall = render(common + "--env " + path("tall.tif") + " --out " + path("t.png"));
    const Outcome square =
        render(common + "--env " + path("square.tif") + " --out " + path("s.png"));
    ASSERT_EQ(tall.status, 0) << tall.errors;
    ASSERT_EQ(square.status, 0) << square.errors;
    EXPECT_LT(double(tall.peakKiB), 1.25 * double(square.peakKiB));
    const std::string wide = "--size 65535x64 --depth float --out " + path("wide.exr");
    const Outcome one = render(wide + " --threads 1");
    const Outcome many = render(wide + " --threads 64");
    ASSERT_EQ(one.status, 0);
    ASSERT_EQ(many.status, 0);
    EXPECT_LT(double(many.peakKiB), 1.5 * double(one.peakKiB) + 65536.0);
}

// Whether process pid has a file open in folder.
// Whether process pid has a partial output open in folder: a file there that does not (yet)
// have the final name. (Once it has, the process is about to finish, and a signal may come
// too late to find anything to clean up.)
bool writingInto(pid_t pid, const fs::path& folder, const std::string& finalName) {
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const std::string target = fs::read_symlink(entry.path(), error).string();
        if (target.rfind(folder.string() + "/", 0) == 0 &&
            target != (folder / finalName).string()) {
            return true;
        }
    }
    return false;
}

TEST_F(ImageFilesTest, FailedWritesAndSignalsLeaveNothingBehind) {
    const auto nothingLeft = [&](const char* keep = "") {
        for (const std::string& name : files()) {
            EXPECT_EQ(name, keep) << "left behind: " << name;
        }
    };
    const auto oneLine = [](const Outcome& run, const std::string& message) {
        EXPECT_EQ(run.status, 2) << run.errors;
        EXPECT_EQ(run.errors.rfind("corvala-render: error: ", 0), 0u) << run.errors;
        EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
        EXPECT_NE(run.errors.find(message), std::string::npos) << run.errors;
    };
    // A file-size limit in every format: the JPEG library would end the process itself.
    for (const char* name : {"big.png", "big.jpg", "big.tif", "big.exr", "big.hdr"}) {
        SCOPED_TRACE(name);
        oneLine(render("--size 512x512 --samples 2 --out " + path(name), "ulimit -f 8; "),
                "SIGXFSZ");
        nothingLeft();
    }
    // A CPU-time limit mid-frame.
    oneLine(render("--size 4096x4096 --samples 16 --threads 1 --out " + path("slow.png"),
                   "ulimit -S -t 1; "),
            "SIGXCPU");  // (the soft limit: the hard one kills)
    nothingLeft();

    // Runs the renderer with arguments, sends signal (times times, at once) when ready(pid)
    // holds, and checks the one line it ends with.
    const auto stopWhen = [&](const std::string& arguments, int signal,
                              const std::function<bool(pid_t)>& ready, int times = 1) {
        SCOPED_TRACE(strsignal(signal));
        const std::string errors = folder.string() + ".stderr";  // outside the folder
        const std::string command = "exec '" + binFolder() + "/corvala-render' " + arguments +
                                    " > /dev/null 2> '" + errors + "'";
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool seen = false;
        while (!seen && std::chrono::steady_clock::now() < deadline) {
            seen = ready(child);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (int k = 0; k < times; ++k) {
            kill(child, signal);
        }
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(seen) << "the moment to stop it was not seen";
        std::ifstream file(errors);
        std::stringstream text;
        text << file.rdbuf();
        fs::remove(errors);
        oneLine({WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()},
                std::string("stopped by SIG") + sigabbrev_np(signal));
    };
    // Each ending signal while a frame is being written.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU, SIGXFSZ, SIGPIPE}) {
        stopWhen("--size 4096x4096 --samples 4 --threads 1 --out '" + path("frame.exr") + "'",
                 signal, [&](pid_t child) { return writingInto(child, folder, "frame.exr"); });
        nothingLeft();
    }
    // A run whose rows in all (65535 x 40000) pass 2^31, stopped once it writes: its counts
    // never overflow (the sanitizer build checks). It is sent the signal twice, as a process
    // and its group are by a time limit: still one line.
    stopWhen(
        "--size 2x65535 --frames 40000 --out '" + path("tall.png") + "'", SIGTERM,
        [&](pid_t child) { return writingInto(child, folder, ""); }, 2);
    for (const std::string& name : files()) {
        fs::remove(path(name));  // any frame done before the signal
    }
    // Each ending signal while the image library decodes a sequence's source, its standard
    // error sent to the null device meanwhile: the line still reaches the one it was given.
    {
        std::vector<float> noise(size_t(2048) * 1024 * 3);
        std::uint32_t state = 7;
        for (float& value : noise) {
            state = state * 1664525u + 1013904223u;
            value = float(state >> 8) / 16777216.0f;
        }
        for (int frame = 1; frame <= 6; ++frame) {
            writeFile("noise." + std::to_string(frame) + ".exr", 2048, 1024, 3,
                      OIIO::TypeDesc::FLOAT, noise.data(), OIIO::TypeDesc::FLOAT);
        }
        const auto diverted = [](pid_t child) {
            std::error_code error;
            return fs::read_symlink("/proc/" + std::to_string(child) + "/fd/2", error) ==
                   "/dev/null";
        };
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            stopWhen("--lens environmentLense --size 64x32 --frames 6 --env '" +
                         path("noise.%d.exr") + "' --out '" + path("seen.png") + "'",
                     signal, diverted);
        }
        for (const std::string& name : files()) {
            fs::remove(path(name));  // the sources, and any frame done before the signal
        }
    }

    // Standard output that takes nothing: the summary line cannot be written.
    const Outcome full = run("'" + binFolder() + "/corvala-render' --size 8x8 --out " +
                             path("out.png") + " > /dev/full 2> " + path("errors.txt"));
    EXPECT_EQ(full.status, 2);
    const std::string fullErrors = readText("errors.txt");
    EXPECT_NE(fullErrors.find("standard output"), std::string::npos) << fullErrors;
    EXPECT_EQ(std::count(fullErrors.begin(), fullErrors.end(), '\n'), 1) << fullErrors;
    fs::remove(path("errors.txt"));
    fs::remove(path("out.png"));

    // Standard streams closed: the output is still whole, and the same.
    for (const char* name : {"closed.tif", "closed.exr", "closed.jpg", "closed.png"}) {
        SCOPED_TRACE(name);
        const std::string renderer = "'" + binFolder() + "/corvala-render' --size 32x32 --out ";
        ASSERT_EQ(run(renderer + path(name) + " <&- >&- 2>&-").status, 0);
        ASSERT_EQ(run(renderer + path(std::string("open-") + name) + " > /dev/null").status, 0);
        int width = 0, height = 0;
        EXPECT_EQ(readFloats(name, width, height),
                  readFloats(std::string("open-") + name, width, height));
        fs::remove(path(name));
        fs::remove(path(std::string("open-") + name));
    }

    // Any legal name: up to 255 bytes, with no room for a longer temporary one beside it.
    for (const size_t length : {230, 255}) {
        const std::string name = std::string(length - 4, 'n') + ".png";
        const Outcome longName = render("--size 8x8 --out " + path(name));
        EXPECT_EQ(longName.status, 0) << longName.errors;
        EXPECT_TRUE(fs::exists(path(name)));
        fs::remove(path(name));
    }
    nothingLeft();
}

}  // namespace
