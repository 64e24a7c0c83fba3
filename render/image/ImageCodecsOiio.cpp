// The image layer's codecs on OpenImageIO, as a module of their own: the library and the
// hundreds it brings take over a hundred megabytes the moment they are loaded, so the renderer
// loads this module only when a file needs it (see ImageCodecsLoaded.cpp). What it uses of the
// renderer, the renderer hands it at load (ProgramServices): it imports none of its symbols.
#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "render/image/ImageCodecs.h"

namespace render {

namespace {

namespace oiio = OIIO;

// What the program that loaded the module does for it.
const ProgramServices* program = nullptr;

// A file read in parts, as a ReadOnlyFile.
class FileReader {
  public:
    explicit FileReader(const std::string& path) : file_(program->openReadOnly(path)) {}
    ~FileReader() { program->closeReadOnly(file_); }
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    size_t readSome(void* data, size_t size, std::uint64_t offset) const {
        return program->readSome(*file_, data, size, offset);
    }

  private:
    ReadOnlyFile* file_;
};

// Standard error quiet while it lives, as a QuietStandardError.
class Quiet {
  public:
    Quiet() : quiet_(program->quieten()) {}
    ~Quiet() { program->endQuiet(quiet_); }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;

  private:
    QuietStandardError* quiet_;
};

std::string quoted(const std::string& text, size_t limit = 200) {
    return program->quote(text, limit);
}

// Scans in a JPEG file, counted from its markers without decoding it; stops counting past
// limit. Every scan of a progressive file is a pass over the whole image, so a file that
// repeats scans can keep a decoder busy for minutes.
int jpegScans(const std::string& path, int limit) {
    const FileReader file(path);
    std::vector<unsigned char> buffer(size_t(1) << 16);
    std::uint64_t bufferStart = 0;
    size_t bufferSize = 0;
    std::uint64_t at = 2;  // after the start-of-image marker
    const auto byteAt = [&](std::uint64_t offset) -> int {
        if (offset < bufferStart || offset >= bufferStart + bufferSize) {
            bufferStart = offset;
            bufferSize = file.readSome(buffer.data(), buffer.size(), offset);
            if (bufferSize == 0) {
                return -1;
            }
        }
        return buffer[size_t(offset - bufferStart)];
    };
    int scans = 0;
    for (;;) {
        // The next marker: 0xFF, any fill bytes, then its code.
        int code = byteAt(at);
        if (code != 0xff) {
            return scans;
        }
        while (code == 0xff) {
            code = byteAt(++at);
        }
        ++at;
        if (code < 0 || code == 0xd9) {  // the end of the file or of the image
            return scans;
        }
        if (code == 0x01 || (code >= 0xd0 && code <= 0xd7)) {
            continue;  // markers without a length
        }
        const int high = byteAt(at), low = byteAt(at + 1);
        if (high < 0 || low < 0) {
            return scans;
        }
        at += std::uint64_t(high << 8 | low);
        if (code != 0xda) {
            continue;
        }
        if (++scans > limit) {
            return scans;
        }
        // The scan's entropy-coded data runs to the next marker that is not a stuffed zero
        // or a restart.
        for (;;) {
            const int byte = byteAt(at);
            if (byte < 0) {
                return scans;
            }
            if (byte != 0xff) {
                ++at;
                continue;
            }
            const int next = byteAt(at + 1);
            if (next == 0 || (next >= 0xd0 && next <= 0xd7) || next == 0xff) {
                at += next == 0xff ? 1 : 2;
                continue;
            }
            break;
        }
    }
}

// More scans than any encoder writes: a progressive JPEG has about ten, one per band of
// frequencies and colour.
constexpr int jpegScanLimit = 100;

// The farthest from the page's origin an image may lie, in pixels, on either axis.
constexpr long long placementLimit = 1LL << 30;

// How a Radiance file lays out its pixels, from its resolution line ("-Y 512 +X 1024" is rows
// from the top, pixels from the left), as a TIFF orientation tag number; 1 if it has none.
int radianceOrientation(const std::string& path) {
    char head[65536];
    const size_t got = program->readHead(path, reinterpret_cast<unsigned char*>(head), sizeof head);
    const std::string text(head, got);
    const size_t blank = text.find("\n\n");
    if (blank == std::string::npos) {
        return 1;
    }
    const size_t lineEnd = text.find('\n', blank + 2);
    const std::string line = text.substr(
        blank + 2, lineEnd == std::string::npos ? std::string::npos : lineEnd - blank - 2);
    char first[3] = {}, second[3] = {};
    long long firstSize = 0, secondSize = 0;
    if (std::sscanf(line.c_str(), "%2s %lld %2s %lld", first, &firstSize, second, &secondSize) !=
        4) {
        return 1;
    }
    // The first axis runs across the rows of the file, the second along each row.
    const std::string order = std::string(first) + second;
    const char* const orders[] = {"-Y+X", "-Y-X", "+Y-X", "+Y+X", "+X-Y", "-X-Y", "-X+Y", "+X+Y"};
    for (int tag = 1; tag <= 8; ++tag) {
        if (order == orders[tag - 1]) {
            return tag;
        }
    }
    return 1;
}

// Where each of a file's pixels is seen: its orientation, as TIFF and EXIF number them (1:
// rows from the top, pixels from the left; 2 to 4: mirrored; 5 to 8: rows are columns).
struct Orientation {
    int tag = 1;
    int fileWidth = 0;
    int fileHeight = 0;

    bool transposed() const { return tag >= 5; }
    int width() const { return transposed() ? fileHeight : fileWidth; }
    int height() const { return transposed() ? fileWidth : fileHeight; }
    // Whether file row y is seen as row y, so that rows are final in the order they are read.
    bool rowsInPlace() const { return tag == 1 || tag == 2; }
    // The pixel index at which file row y begins, and the step from one file pixel to the
    // next along it.
    void row(int y, std::ptrdiff_t& start, std::ptrdiff_t& step) const {
        const std::ptrdiff_t w = width(), h = height();
        const std::ptrdiff_t lastColumn = fileWidth - 1;
        switch (tag) {
            default:
                start = y * w, step = 1;
                break;
            case 2:
                start = y * w + w - 1, step = -1;
                break;
            case 3:
                start = (h - 1 - y) * w + w - 1, step = -1;
                break;
            case 4:
                start = (h - 1 - y) * w, step = 1;
                break;
            case 5:
                start = y, step = w;
                break;
            case 6:
                start = w - 1 - y, step = w;
                break;
            case 7:
                start = lastColumn * w + w - 1 - y, step = -w;
                break;
            case 8:
                start = lastColumn * w + y, step = -w;
                break;
        }
    }
};

// Which of a file's channels hold red, green, blue and alpha. Colour comes from channels named
// R, G and B where there are any (a missing one is black), else from the first three, else
// from the first as grey; alpha only from a channel the file calls alpha.
struct ChannelMap {
    int colour[3] = {-1, -1, -1};
    int alpha = -1;
    int first = 0;  // the range of channels read
    int end = 1;

    explicit ChannelMap(const oiio::ImageSpec& spec) {
        alpha = spec.alpha_channel >= 0 && spec.alpha_channel < spec.nchannels ? spec.alpha_channel
                                                                               : -1;
        bool named = false;
        for (int c = 0; c < spec.nchannels; ++c) {
            const std::string& name =
                spec.channelnames.size() > size_t(c) ? spec.channelnames[c] : std::string();
            static const char* const colourNames[3] = {"R", "G", "B"};
            for (int k = 0; k < 3; ++k) {
                if (c != alpha && colour[k] < 0 && oiio::Strutil::iequals(name, colourNames[k])) {
                    colour[k] = c;
                    named = true;
                }
            }
        }
        if (!named) {
            std::vector<int> others;
            for (int c = 0; c < spec.nchannels; ++c) {
                if (c != alpha) {
                    others.push_back(c);
                }
            }
            if (others.empty()) {
                others.push_back(0);  // nothing but alpha: shown as grey
                alpha = -1;
            }
            for (int k = 0; k < 3; ++k) {
                colour[k] = others.size() >= 3 ? others[size_t(k)] : others[0];
            }
        }
        first = spec.nchannels;
        end = 0;
        for (const int c : {colour[0], colour[1], colour[2], alpha}) {
            if (c >= 0) {
                first = std::min(first, c);
                end = std::max(end, c + 1);
            }
        }
    }
    int count() const { return end - first; }
};

// Errors the TIFF library reports, heard through its own handler.
std::mutex tiffErrorLock;
std::string tiffError;
bool tiffFailed = false;

extern "C" void recordTiffError(const char*, const char* format, va_list arguments) {
    char message[512];
    std::vsnprintf(message, sizeof message, format, arguments);
    std::lock_guard<std::mutex> hold(tiffErrorLock);
    if (!tiffFailed) {
        tiffError = message;
        tiffFailed = true;
    }
}

extern "C" void ignoreTiffWarning(const char*, const char*, va_list) {}

// Decodes every strip or tile of a TIFF's first image with the TIFF library alone, and says
// what it reported: the image library's reader decodes deflate strips itself and stays silent
// where they are damaged or cut short, leaving black rows. Empty if the whole image decodes.
std::string tiffDamage(const std::string& path) {
    static std::mutex oneAtATime;  // the library's handlers are the process's
    std::lock_guard<std::mutex> hold(oneAtATime);
    const auto failed = [] {
        std::lock_guard<std::mutex> holdError(tiffErrorLock);
        return tiffFailed;
    };
    {
        std::lock_guard<std::mutex> holdError(tiffErrorLock);
        tiffFailed = false;
        tiffError.clear();
    }
    const TIFFErrorHandler errors = TIFFSetErrorHandler(recordTiffError);
    const TIFFErrorHandler warnings = TIFFSetWarningHandler(ignoreTiffWarning);
    const auto damage = [&]() -> std::string {
        TIFF* tiff = TIFFOpen(path.c_str(), "r");
        if (tiff == nullptr) {
            return "not a readable TIFF";
        }
        const bool tiled = TIFFIsTiled(tiff) != 0;
        const tmsize_t pieceSize = tiled ? TIFFTileSize(tiff) : TIFFStripSize(tiff);
        const std::uint32_t pieces = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
        // (A strip holding a whole large image is checked a row at a time instead.)
        const bool byRow = !tiled && pieceSize > (tmsize_t(64) << 20);
        std::vector<unsigned char> buffer;
        bool ok = pieceSize > 0;
        if (ok) {
            resizeOrRefuse(buffer, size_t(byRow ? TIFFScanlineSize(tiff) : pieceSize),
                           "a strip of the TIFF image");
        }
        if (byRow) {
            std::uint32_t rows = 0;
            std::uint16_t planes = 1;
            TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &rows);
            TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &planes);
            std::uint16_t config = PLANARCONFIG_CONTIG;
            TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &config);
            const std::uint16_t samples = config == PLANARCONFIG_SEPARATE ? planes : 1;
            for (std::uint16_t sample = 0; ok && sample < samples; ++sample) {
                for (std::uint32_t row = 0; ok && row < rows && !failed(); ++row) {
                    ok = TIFFReadScanline(tiff, buffer.data(), row, sample) >= 0;
                }
            }
        } else {
            for (std::uint32_t piece = 0; ok && piece < pieces && !failed(); ++piece) {
                ok = (tiled ? TIFFReadEncodedTile(tiff, piece, buffer.data(), pieceSize)
                            : TIFFReadEncodedStrip(tiff, piece, buffer.data(), pieceSize)) >= 0;
            }
        }
        TIFFClose(tiff);
        if (failed()) {
            std::lock_guard<std::mutex> holdError(tiffErrorLock);
            return tiffError;
        }
        return ok ? std::string() : "a strip or tile cannot be read";
    };
    std::string found;
    try {
        found = damage();
    } catch (...) {
        TIFFSetErrorHandler(errors);
        TIFFSetWarningHandler(warnings);
        throw;
    }
    TIFFSetErrorHandler(errors);
    TIFFSetWarningHandler(warnings);
    return found;
}

std::string firstLine(std::string text) {
    if (const size_t newline = text.find('\n'); newline != std::string::npos) {
        text.resize(newline);
    }
    return text.empty() ? "unknown error" : text;
}

bool isLinear(const std::string& colorSpace) {
    return oiio::Strutil::iequals(colorSpace, "linear") ||
           oiio::Strutil::iequals(colorSpace, "scene_linear") ||
           oiio::Strutil::iequals(colorSpace, "lin_srgb") ||
           oiio::Strutil::iequals(colorSpace, "lin_rec709");
}

// A float as read made finite: nothing that is not a number spreads through a filter. NaN is
// nothing; an infinity, or a value past what the file's type holds, is the largest it holds.
inline float finiteValue(float value, float largest) {
    if (value != value) {
        return 0.0f;
    }
    return std::fmax(-largest, std::fmin(largest, value));
}

// One file read through the library, step by step: opened, its claims checked before any
// pixel is read, its storage and colour encoding chosen, and its rows read in bands into the
// image, each pixel made final on the way.
class LibraryRead {
  public:
    LibraryRead(const std::string& path, const char* format)
        : path_(path), format_(format), where_(quoted(path) + ": ") {}

    void read(long long pixelBudget, Image& image, const DecodeListener& listener) {
        open();
        checkClaims(pixelBudget);
        allocate(image);
        announceEncoding(listener);
        planBands(image);
        readBands(image, listener);
    }

  private:
    bool is(const char* format) const { return std::strcmp(format_, format) == 0; }

    void open() {
        if (is("jpeg") && jpegScans(path_, jpegScanLimit) > jpegScanLimit) {
            throw RenderError(where_ + "more than " + std::to_string(jpegScanLimit) +
                              " scans, more than any encoder writes");
        }
        oiio::ImageSpec config;
        config.attribute("oiio:UnassociatedAlpha", 1);  // straight alpha as the file has it
        input_ = oiio::ImageInput::create(format_, false, &config);
        if (!input_) {
            throw RenderError(where_ + "no reader (" + firstLine(oiio::geterror()) + ")");
        }
        if (!input_->open(path_, spec_, config)) {
            throw RenderError(where_ + "not a readable image (" + firstLine(input_->geterror()) +
                              ")");
        }
        if (spec_.deep || spec_.depth != 1 || spec_.nchannels < 1 || spec_.width < 1 ||
            spec_.height < 1) {
            throw RenderError(where_ + "unsupported image layout " + std::to_string(spec_.width) +
                              "x" + std::to_string(spec_.height) + ", " +
                              std::to_string(spec_.nchannels) + " channels");
        }
        channels_.emplace(spec_);
    }

    // What the file says of itself that reading it would believe: where it lies, how large it
    // is against the file's size and the budget, and (for a TIFF) its directories.
    void checkClaims(long long pixelBudget) {
        // The reader addresses rows and columns from the image's origin with ints, and reads
        // ahead of a row by up to 64 MiB of rows as ints too: near 2^31 that overflows into a
        // read past its buffer, tens of millions of rows before the image's own last row
        // does. Pages are never that large; an image placed farther out than 2^30 is refused.
        const auto placedFar = [](long long first, long long size) {
            return first < -placementLimit || first + size > placementLimit;
        };
        if (placedFar(spec_.x, spec_.width) || placedFar(spec_.y, spec_.height)) {
            throw RenderError(where_ + "unsupported origin " + std::to_string(spec_.x) + ", " +
                              std::to_string(spec_.y) + " (placed more than 2^30 pixels out)");
        }
        orientation_.tag = is("hdr") ? radianceOrientation(path_)
                                     : std::clamp(spec_.get_int_attribute("Orientation", 1), 1, 8);
        orientation_.fileWidth = spec_.width;
        orientation_.fileHeight = spec_.height;
        if (orientation_.width() < 2) {
            throw RenderError(where_ + "unsupported image layout " +
                              std::to_string(orientation_.width()) + "x" +
                              std::to_string(orientation_.height()) + " (too narrow)");
        }
        checkPixelBudget(where_, orientation_.width(), orientation_.height(), pixelBudget);
        // (Every PNG, palette and 1-bit grey too, stores at least a bit per pixel.)
        if (struct stat status{}; stat(path_.c_str(), &status) == 0) {
            requireFileCanHold(where_, format_, std::uint64_t(status.st_size), spec_.width,
                               spec_.height, 1.0);
        }
        if (is("tiff")) {
            if (const std::string damage = tiffDamage(path_); !damage.empty()) {
                throw RenderError(where_ + "corrupt image (" + firstLine(damage) + ")");
            }
        }
    }

    // The image's size and storage: bytes, words or floats as the file's values are.
    void allocate(Image& image) {
        image.width = orientation_.width();
        image.height = orientation_.height();
        if (spec_.get_string_attribute("GPano:ProjectionType") == "equirectangular") {
            PanoramaCrop& crop = image.panorama;
            crop.fullWidth = spec_.get_int_attribute("GPano:FullPanoWidthPixels");
            crop.fullHeight = spec_.get_int_attribute("GPano:FullPanoHeightPixels");
            crop.width = spec_.get_int_attribute("GPano:CroppedAreaImageWidthPixels");
            crop.height = spec_.get_int_attribute("GPano:CroppedAreaImageHeightPixels");
            crop.left = spec_.get_int_attribute("GPano:CroppedAreaLeftPixels");
            crop.top = spec_.get_int_attribute("GPano:CroppedAreaTopPixels");
        }
        image.channels = channels_->alpha >= 0 ? 4 : 3;
        const auto base = oiio::TypeDesc::BASETYPE(spec_.format.basetype);
        image.storage = Image::Storage::Floats;
        if (base == oiio::TypeDesc::UINT8 || base == oiio::TypeDesc::INT8) {
            image.storage = Image::Storage::Bytes;
            type_ = oiio::TypeDesc::UINT8;
            typeSize_ = 1;
        } else if (base != oiio::TypeDesc::HALF && base != oiio::TypeDesc::FLOAT &&
                   base != oiio::TypeDesc::DOUBLE) {
            image.storage = Image::Storage::Words;
            type_ = oiio::TypeDesc::UINT16;
            typeSize_ = 2;
        }
        // The largest value the file's type holds: anything past it is not a value it means.
        largest_ = base == oiio::TypeDesc::HALF ? 65504.0f : FLT_MAX;
        const size_t count = size_t(image.width) * image.height * image.channels;
        const char* const what = "the image's pixels";
        switch (image.storage) {
            case Image::Storage::Bytes:
                resizeOrRefuse(image.bytes, count, what);
                break;
            case Image::Storage::Words:
                resizeOrRefuse(image.words, count, what);
                break;
            case Image::Storage::Floats:
                resizeOrRefuse(image.floats, count, what);
                break;
        }
        unassociated_ = spec_.get_int_attribute("oiio:UnassociatedAlpha", 0) != 0;
    }

    void announceEncoding(const DecodeListener& listener) const {
        const std::string colorSpace = spec_.get_string_attribute("oiio:ColorSpace");
        const float fileGamma = spec_.get_float_attribute("oiio:Gamma", 0.0f);
        CodeEncoding encoding = CodeEncoding::Srgb;
        float gamma = 1.0f;
        const bool gammaSet = oiio::Strutil::istarts_with(colorSpace, "Gamma") && fileGamma > 0.0f;
        if (isLinear(colorSpace)) {
            encoding = CodeEncoding::Linear;
        } else if (gammaSet && is("png") && pngGammaIsSrgb(std::lround(100000.0 / fileGamma))) {
            encoding = CodeEncoding::Srgb;  // (the library keeps the gAMA as its inverse)
        } else if (oiio::Strutil::istarts_with(colorSpace, "Gamma") && fileGamma > 0.0f &&
                   std::abs(fileGamma - 1.0f) > 1e-3f) {
            encoding = CodeEncoding::Gamma;
            gamma = fileGamma;
        } else if (oiio::Strutil::istarts_with(colorSpace, "Gamma") && fileGamma > 0.0f) {
            encoding = CodeEncoding::Linear;
        }
        if (listener.pixelsFollow) {
            listener.pixelsFollow(encoding, gamma);
        }
    }

    // The file is read in bands of whole rows of a few megabytes, sized by the file's own rows
    // (all its channels, as the reader decodes them), so that neither a wide image nor one
    // with many channels makes a band large. A tiled file is read a row of tiles at a time.
    void planBands(const Image& image) {
        tiled_ = spec_.tile_width > 0 && spec_.tile_height > 0;
        // The reader holds a whole tile at a time: one far larger than the image it tiles is a
        // claim, not a layout.
        if (tiled_ && (long long)spec_.tile_width * spec_.tile_height >
                          std::max((long long)spec_.width * spec_.height, 1LL << 22) * 4) {
            throw RenderError(where_ + "unsupported tile size " + std::to_string(spec_.tile_width) +
                              "x" + std::to_string(spec_.tile_height) + " for a " +
                              std::to_string(spec_.width) + "x" + std::to_string(spec_.height) +
                              " image");
        }
        const ChannelMap& channels = *channels_;
        const size_t fileRowBytes =
            std::max<size_t>(size_t(spec_.width) * size_t(spec_.nchannels) * spec_.format.size(),
                             size_t(spec_.width) * size_t(channels.count()) * typeSize_);
        bandRows_ =
            int(std::clamp<size_t>((size_t(4) << 20) / fileRowBytes, 1, size_t(spec_.height)));
        if (tiled_) {
            bandRows_ = std::max(1, bandRows_ / spec_.tile_height) * spec_.tile_height;
        }
        // A file laid out as the image is (upright, its channels RGB or RGBA in that order) is
        // read straight into place; any other through a band of its own rows.
        asStored_ = orientation_.tag == 1 && channels.first == 0 && channels.colour[0] == 0 &&
                    channels.colour[1] == 1 && channels.colour[2] == 2 &&
                    channels.end == (channels.alpha < 0 ? 3 : 4);
        // In place, only floats and associated integer codes have anything left to finish.
        finishInPlace_ =
            image.storage == Image::Storage::Floats || (image.channels == 4 && !unassociated_);
        if (!asStored_) {
            resizeOrRefuse(band_,
                           size_t(std::min(bandRows_, spec_.height)) * spec_.width *
                               channels.count() * typeSize_,
                           "a band of the image's rows");
        }
    }

    void readBands(Image& image, const DecodeListener& listener) {
        unsigned char* const stored = image.storage == Image::Storage::Bytes ? image.bytes.data()
                                      : image.storage == Image::Storage::Words
                                          ? reinterpret_cast<unsigned char*>(image.words.data())
                                          : reinterpret_cast<unsigned char*>(image.floats.data());
        const size_t rowBytes = size_t(image.width) * image.channels * typeSize_;
        const ChannelMap& channels = *channels_;
        for (int y = 0; y < spec_.height; y += bandRows_) {
            const int rows = std::min(bandRows_, spec_.height - y);
            unsigned char* const target = asStored_ ? stored + size_t(y) * rowBytes : band_.data();
            const bool read =
                tiled_ ? input_->read_tiles(0, 0, spec_.x, spec_.x + spec_.width, spec_.y + y,
                                            spec_.y + y + rows, spec_.z, spec_.z + 1,
                                            channels.first, channels.end, type_, target)
                       : input_->read_scanlines(0, 0, spec_.y + y, spec_.y + y + rows, spec_.z,
                                                channels.first, channels.end, type_, target);
            // A reader that only warned (a JPEG cut short fills the rest with grey) still
            // failed, and a file cut short is refused as soon as its data runs out.
            if (!read || input_->has_error()) {
                throw RenderError(where_ + "corrupt image (" + firstLine(input_->geterror()) + ")");
            }
            if (!asStored_ || finishInPlace_) {
                switch (image.storage) {
                    case Image::Storage::Bytes:
                        place(image, image.bytes.data(), target, 255.0f, y, rows);
                        break;
                    case Image::Storage::Words:
                        place(image, image.words.data(), target, 65535.0f, y, rows);
                        break;
                    case Image::Storage::Floats:
                        place(image, image.floats.data(), target, 1.0f, y, rows);
                        break;
                }
            }
            if (listener.rowsDone && orientation_.rowsInPlace()) {
                listener.rowsDone(y + rows);
            }
        }
        input_->close();
        if (listener.rowsDone && !orientation_.rowsInPlace()) {
            listener.rowsDone(image.height);
        }
    }

    // Places a band of file rows read at source, each pixel made final on the way: floats
    // finite and premultiplied (as the lookups filter them), integer codes with straight
    // alpha. (Read straight into place, a pixel is read whole before it is written back.)
    template <class Code>
    void place(const Image& image, Code* codes, const unsigned char* source, float top,
               int firstRow, int rows) const {
        const ChannelMap& channels = *channels_;
        const auto* in = reinterpret_cast<const Code*>(source);
        const int read = channels.count();
        const int n = image.channels;
        const int r = channels.colour[0] - channels.first;
        const int g = channels.colour[1] - channels.first;
        const int b = channels.colour[2] - channels.first;
        const int a = channels.alpha - channels.first;
        for (int y = 0; y < rows; ++y) {
            std::ptrdiff_t start = 0, step = 0;
            orientation_.row(firstRow + y, start, step);
            Code* out = codes + start * n;
            const std::ptrdiff_t outStep = step * n;
            for (int x = 0; x < spec_.width; ++x, in += read, out += outStep) {
                Code rgba[4] = {r >= 0 ? in[r] : Code(0), g >= 0 ? in[g] : Code(0),
                                b >= 0 ? in[b] : Code(0), a >= 0 ? in[a] : Code(top)};
                if constexpr (std::is_same_v<Code, float>) {
                    for (float& value : rgba) {
                        value = finiteValue(value, largest_);
                    }
                    if (n == 4 && unassociated_) {
                        rgba[0] *= rgba[3], rgba[1] *= rgba[3], rgba[2] *= rgba[3];
                    }
                } else if (n == 4 && !unassociated_) {
                    const float alpha = float(rgba[3]);
                    for (int c = 0; c < 3; ++c) {
                        const float straight = alpha > 0.0f ? float(rgba[c]) * top / alpha : 0.0f;
                        rgba[c] = Code(std::fmin(top, std::round(straight)));
                    }
                }
                for (int c = 0; c < n; ++c) {
                    out[c] = rgba[c];
                }
            }
        }
    }

    const std::string& path_;
    const char* format_;
    std::string where_;
    std::unique_ptr<oiio::ImageInput> input_;
    oiio::ImageSpec spec_;
    std::optional<ChannelMap> channels_;
    Orientation orientation_;
    oiio::TypeDesc type_ = oiio::TypeDesc::FLOAT;
    size_t typeSize_ = 4;
    float largest_ = FLT_MAX;
    bool unassociated_ = false;
    bool tiled_ = false;
    int bandRows_ = 1;
    bool asStored_ = false;
    bool finishInPlace_ = false;
    std::vector<unsigned char> band_;
};

void decodeWithLibrary(const std::string& path, const char* format, long long pixelBudget,
                       Image& image, const DecodeListener& listener) {
    // (The PNG library prints its errors before the reader hears of them.)
    const Quiet quiet;
    LibraryRead(path, format).read(pixelBudget, image, listener);
}

// Writes through the exclusively created output file. A failed write is kept by the file, and
// reported when it is committed, but told to the codec as done: a codec may end the whole
// process on a failed write (the JPEG library's default), which would leave the partial file.
class OutputFileProxy : public oiio::Filesystem::IOProxy {
  public:
    explicit OutputFileProxy(OutputFile& file) : IOProxy(file.finalPath(), Write), file_(file) {}
    const char* proxytype() const override { return "output file"; }
    size_t read(void* data, size_t size) override {
        const size_t got = pread(data, size, m_pos);
        m_pos += std::int64_t(got);
        return got;
    }
    size_t write(const void* data, size_t size) override {
        pwrite(data, size, m_pos);
        m_pos += std::int64_t(size);
        return size;
    }
    size_t pread(void* data, size_t size, std::int64_t offset) override {
        return offset < 0 ? 0 : program->readAt(file_, data, size, std::uint64_t(offset));
    }
    size_t pwrite(const void* data, size_t size, std::int64_t offset) override {
        if (offset >= 0) {
            program->writeAt(file_, data, size, std::uint64_t(offset));
            end_ = std::max(end_, offset + std::int64_t(size));
        }
        return size;
    }
    size_t size() const override { return size_t(end_); }

  private:
    OutputFile& file_;
    std::int64_t end_ = 0;
};

// The time a file says it was made: none (an empty text), or the one SOURCE_DATE_EPOCH gives
// in seconds, as reproducible builds take it.
std::string fixedDateTime() {
    const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
    if (epoch == nullptr || *epoch == '\0') {
        return {};
    }
    char* end = nullptr;
    errno = 0;
    const long long seconds = std::strtoll(epoch, &end, 10);
    std::tm utc{};
    const std::time_t time = std::time_t(seconds);
    if (*end != '\0' || errno != 0 || seconds < 0 || seconds > 253402300799LL ||
        gmtime_r(&time, &utc) == nullptr) {
        throw RenderError("SOURCE_DATE_EPOCH: " + quoted(epoch, 40) +
                          " is not a time in seconds since 1970");
    }
    char text[32];
    std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &utc);
    return text;
}

std::unique_ptr<RowWriter> openLibraryWriter(OutputFile& file, const std::string& extension,
                                             const ImageLayout& layout) {
    class OiioRowWriter : public RowWriter {
      public:
        OiioRowWriter(OutputFile& file, const std::string& extension, const ImageLayout& layout)
            : proxy_(file) {
            where_ = quoted(file.finalPath()) + ": ";
            output_ = oiio::ImageOutput::create(extension);
            if (!output_) {
                throw RenderError(where_ + "no writer (" + firstLine(oiio::geterror()) + ")");
            }
            // The writer writes through the exclusively created file and never opens a file
            // by name.
            if (!output_->supports("ioproxy") || !output_->set_ioproxy(&proxy_)) {
                throw RenderError(where_ + "the ." + extension +
                                  " writer cannot write through a handle");
            }
            type_ = oiio::TypeDesc::FLOAT;
            if (layout.type == ImageLayout::Type::U8) {
                type_ = oiio::TypeDesc::UINT8;
            } else if (layout.type == ImageLayout::Type::U16) {
                type_ = oiio::TypeDesc::UINT16;
            }
            oiio::ImageSpec spec(layout.width, layout.height, layout.channels,
                                 layout.storeAsHalf ? oiio::TypeDesc::HALF : type_);
            const bool integer = layout.type != ImageLayout::Type::F32;
            // (The TIFF writer, given a colour space, writes a directory that cannot be read
            // back when it writes through a handle; TIFF files are read as sRGB or linear by
            // their type anyway.)
            if (extension != "tif") {
                spec.attribute("oiio:ColorSpace", integer ? "sRGB" : "Linear");
            }
            if (integer && layout.channels == 4) {
                spec.attribute("oiio:UnassociatedAlpha", 1);  // the codes carry straight alpha
            }
            // No clock time: the same frame is the same bytes whenever it is rendered, so a
            // re-rendered frame compares by checksum. (Without a time of its own the library
            // writes the time of writing.)
            spec.attribute("DateTime", fixedDateTime());
            if (const PanoramaCrop& crop = layout.panorama;
                crop.given() && (extension == "jpg" || extension == "tif")) {
                // GPano XMP, in the place each format keeps it (JPEG's APP1, TIFF's tag 700).
                spec.attribute("GPano:ProjectionType", "equirectangular");
                spec.attribute("GPano:UsePanoramaViewer", "True");
                spec.attribute("GPano:FullPanoWidthPixels", crop.fullWidth);
                spec.attribute("GPano:FullPanoHeightPixels", crop.fullHeight);
                spec.attribute("GPano:CroppedAreaImageWidthPixels", crop.width);
                spec.attribute("GPano:CroppedAreaImageHeightPixels", crop.height);
                spec.attribute("GPano:CroppedAreaLeftPixels", crop.left);
                spec.attribute("GPano:CroppedAreaTopPixels", crop.top);
            }
            if (extension == "jpg") {
                spec.attribute("Compression", "jpeg:95");
            } else if (extension == "tif" || extension == "exr") {
                spec.attribute("compression", "zip");
            }
            if (!output_->open(file.finalPath(), spec)) {
                fail();
            }
        }
        void writeRows(const void* rows, int count) override {
            if (!output_->write_scanlines(nextRow_, nextRow_ + count, 0, type_, rows)) {
                fail();
            }
            nextRow_ += count;
        }
        void close() override {
            if (!output_->close()) {
                fail();
            }
        }

      private:
        [[noreturn]] void fail() {
            throw RenderError(where_ + "cannot write (" + firstLine(output_->geterror()) + ")");
        }

        OutputFileProxy proxy_;
        std::unique_ptr<oiio::ImageOutput> output_;
        oiio::TypeDesc type_;
        std::string where_;
        int nextRow_ = 0;
    };
    return std::make_unique<OiioRowWriter>(file, extension, layout);
}

}  // namespace

}  // namespace render

extern "C" CORVALA_IMAGE_LIBRARY_EXPORT const render::ImageLibrary* corvalaImageLibrary(
    const render::ProgramServices* program) {
    render::program = program;
    static const render::ImageLibrary library{render::decodeWithLibrary, render::openLibraryWriter};
    return &library;
}
