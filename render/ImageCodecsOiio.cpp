// The image layer's codecs on OpenImageIO.
#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "render/ImageCodecs.h"

namespace render {

// Each entry lists up to three depths an extension can hold, and Depth::Default pads the places a
// format does not use.
const WritableFormat writableFormatTable[] = {
    {"png", {Depth::Eight, Depth::Sixteen, Depth::Default}},
    {"jpg", {Depth::Eight, Depth::Default, Depth::Default}},
    {"tif", {Depth::Eight, Depth::Sixteen, Depth::Float}},
    {"exr", {Depth::Half, Depth::Float, Depth::Default}},
    {"hdr", {Depth::Float, Depth::Default, Depth::Default}},
};
// The count is worked out from the array itself, so adding or removing a row keeps it right; here
// it is 5.
const int writableFormatCount = int(sizeof writableFormatTable / sizeof writableFormatTable[0]);

// Used in the refusal message of formatByContent, so it has to name the same formats that function
// recognises.
const char* readableFormats() {
    return "EXR, Radiance HDR, PNG, JPEG or TIFF";
}

// Names the same five extensions as writableFormatTable, so the two change together.
const char* writableFormats() {
    return ".png, .jpg, .tif, .exr or .hdr";
}

namespace {

namespace oiio = OIIO;

// The format a file's first bytes name. Only these formats' readers ever see a file: the
// library's others (camera raw, video, scientific formats) stay out of reach of hostile input.
const char* formatByContent(const std::string& path) {
    // The file is opened only to read its first bytes; failing to open it becomes an ImageError
    // carrying the system's reason.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        throw ImageError("--env " + quote(path) + ": " + std::strerror(errno));
    }
    // The buffer starts zeroed, and got records how many bytes were actually read, so a file
    // shorter than a signature can never match it.
    unsigned char head[16] = {};
    const size_t got = std::fread(head, 1, sizeof head, file);
    std::fclose(file);
    const auto starts = [&](const char* magic, size_t length) {
        return got >= length && std::memcmp(head, magic, length) == 0;
    };
    // The returned names are the library's format names; the chosen reader comes from the file's
    // content, never from its extension.
    if (starts("\x89PNG\r\n\x1a\n", 8)) {
        return "png";
    }
    if (starts("\xff\xd8\xff", 3)) {
        return "jpeg";
    }
    if (starts("\x76\x2f\x31\x01", 4)) {
        return "openexr";
    }
    if (starts("#?", 2)) {
        return "hdr";
    }
    // Both byte orders are accepted here; tiffDataInsideFile later tells them apart by the first
    // byte.
    if (starts("II*\0", 4) || starts("MM\0*", 4) || starts("II+\0", 4) || starts("MM\0+", 4)) {
        return "tiff";
    }
    // Any other content is refused before any library reader has seen a byte of it.
    throw ImageError("--env " + quote(path) + ": not an image this build reads (" +
                     readableFormats() + ")");
}

// Whether every strip or tile of a classic TIFF's first image lies inside the file. The TIFF
// reader fills the missing part of a cut-off file with zeros and reports success, so a file
// too short for what its header claims is caught here.
bool tiffDataInsideFile(const std::string& path) {
    // A file that cannot be opened counts as failing the check, and the caller reports it as
    // corrupt.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    // The whole file is read into memory in 64 KiB chunks, because strip and tile offsets may
    // point anywhere in it.
    std::vector<unsigned char> data;
    unsigned char chunk[65536];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        data.insert(data.end(), chunk, chunk + got);
    }
    std::fclose(file);
    // Fewer than 8 bytes cannot hold the byte-order mark, version and first directory offset.
    if (data.size() < 8) {
        return false;
    }
    // A first byte of 'I' means little-endian; anything else is read as big-endian.
    const bool little = data[0] == 'I';
    // Reads an unsigned integer of the given width in the file's byte order, returning all ones
    // when it would run past the end; callers test for that value. Example: a big-endian 00 2A
    // reads data[at+1]=0x2A into the low byte, giving 42.
    const auto number = [&](size_t at, int bytes) -> std::uint64_t {
        if (at + size_t(bytes) > data.size()) {
            return ~std::uint64_t(0);
        }
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i) {
            const std::uint64_t byte = data[at + (little ? i : bytes - 1 - i)];
            value |= byte << (8 * i);
        }
        return value;
    };
    // Only version 42 is parsed; any other version passes this check untouched.
    if (number(2, 2) != 42) {
        return true;  // BigTIFF: left to the reader
    }
    // The first directory's offset sits at byte 4, and its two-byte entry count at that offset; an
    // offset beyond the file yields the all-ones value and a refusal.
    const std::uint64_t directory = number(4, 4);
    const std::uint64_t entries = number(directory, 2);
    if (entries == ~std::uint64_t(0)) {
        return false;
    }
    // Tag -> (type, count, where its values are).
    struct Field {
        std::uint64_t type = 0, count = 0, at = 0;
    };
    // Both start with a count of zero, so a directory lacking either tag fails the test below.
    Field offsets, counts;
    for (std::uint64_t e = 0; e < entries; ++e) {
        // Entries are 12 bytes each and follow the 2-byte count. Example: a directory at 8 puts
        // entry 1 at 8+2+12=22.
        const size_t entry = size_t(directory + 2 + e * 12);
        const std::uint64_t tag = number(entry, 2);
        if (tag == ~std::uint64_t(0)) {
            return false;
        }
        Field field{number(entry + 2, 2), number(entry + 4, 4), 0};
        // Any type other than 3 is taken as 4 bytes wide.
        const int size = field.type == 3 ? 2 : 4;  // SHORT or LONG
        // Values totalling 4 bytes or less are stored inline at entry+8; otherwise that slot holds
        // their offset. Example: three SHORT offsets need 6 bytes and so lie elsewhere, while one
        // LONG sits inline.
        field.at = field.count * size <= 4 ? entry + 8 : number(entry + 8, 4);
        // The standard tags for strip and tile offsets (273, 324) and for their byte counts (279,
        // 325); if a tag appears twice, the later entry wins.
        if (tag == 273 || tag == 324) {
            offsets = field;
        } else if (tag == 279 || tag == 325) {
            counts = field;
        }
    }
    // There must be at least one piece, and exactly one byte count for each offset.
    if (offsets.count == 0 || offsets.count != counts.count) {
        return false;
    }
    for (std::uint64_t i = 0; i < offsets.count; ++i) {
        const int offsetSize = offsets.type == 3 ? 2 : 4;
        const int countSize = counts.type == 3 ? 2 : 4;
        // Example: a piece starting at 1000 with length 500 in a 1400-byte file ends at 1500 and
        // is refused.
        const std::uint64_t begin = number(size_t(offsets.at + i * offsetSize), offsetSize);
        const std::uint64_t length = number(size_t(counts.at + i * countSize), countSize);
        if (begin == ~std::uint64_t(0) || length == ~std::uint64_t(0) ||
            begin + length > data.size()) {
            return false;
        }
    }
    return true;
}

// Library messages can span several lines; only the first is kept so the renderer's message stays
// one line, and an empty one becomes "unknown error".
std::string firstLine(std::string text) {
    if (const size_t newline = text.find('\n'); newline != std::string::npos) {
        text.resize(newline);
    }
    return text.empty() ? "unknown error" : text;
}

// The comparison ignores case; any other name falls through to the gamma or sRGB choice in
// decodeImage.
bool isLinear(const std::string& colorSpace) {
    return oiio::Strutil::iequals(colorSpace, "linear") ||
           oiio::Strutil::iequals(colorSpace, "scene_linear") ||
           oiio::Strutil::iequals(colorSpace, "lin_srgb") ||
           oiio::Strutil::iequals(colorSpace, "lin_rec709");
}

// The codecs underneath print complaints of their own on standard error; the renderer's one
// line says what matters, so theirs go to the null device while a file is read or written.
class QuietStandardError {
  public:
    // Pending output is flushed to the real standard error first; descriptor 2 is pointed at the
    // null device only when both the saved copy and the null device opened, and the extra null
    // descriptor is closed because 2 now refers to it.
    QuietStandardError() {
        std::fflush(stderr);
        saved_ = dup(2);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0) {
            dup2(null, 2);
        }
        if (null >= 0) {
            close(null);
        }
    }
    // Flushing first sends whatever the libraries buffered into the null device before the saved
    // descriptor is restored and released.
    ~QuietStandardError() {
        std::fflush(stderr);
        if (saved_ >= 0) {
            dup2(saved_, 2);
            close(saved_);
        }
    }
    // Copies are forbidden so that the saved descriptor is restored and closed exactly once.
    QuietStandardError(const QuietStandardError&) = delete;
    QuietStandardError& operator=(const QuietStandardError&) = delete;

  private:
    // Stays -1 when dup failed, in which case neither the constructor nor the destructor touches
    // descriptor 2.
    int saved_ = -1;
};

}  // namespace

void decodeImage(const std::string& path, long long pixelBudget, Panorama& panorama,
                 const DecodeListener& listener) {
    // The format is sniffed before anything else, so the library reader is never created for a
    // file it did not recognise.
    const char* format = formatByContent(path);
    const QuietStandardError quiet;
    const std::string where = "--env " + quote(path) + ": ";
    oiio::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);  // straight alpha as the file has it
    std::unique_ptr<oiio::ImageInput> input = oiio::ImageInput::create(format, false, &config);
    if (!input) {
        throw ImageError(where + "no reader (" + firstLine(oiio::geterror()) + ")");
    }
    oiio::ImageSpec spec;
    if (!input->open(path, spec, config)) {
        throw ImageError(where + "not a readable image (" + firstLine(input->geterror()) + ")");
    }
    // Only flat, single-slice images at least 2 pixels wide and 1 high are accepted.
    if (spec.deep || spec.depth != 1 || spec.nchannels < 1 || spec.width < 2 || spec.height < 1) {
        throw ImageError(where + "unsupported image layout " + std::to_string(spec.width) + "x" +
                         std::to_string(spec.height) + ", " + std::to_string(spec.nchannels) +
                         " channels");
    }
    // Checked from the header alone, before any pixel buffer is allocated; the long long product
    // keeps large sizes such as 50000x50000 from overflowing int.
    if ((long long)spec.width * spec.height > pixelBudget) {
        throw ImageError(where + std::to_string(spec.width) + "x" + std::to_string(spec.height) +
                         " is more than the pixel budget of " + std::to_string(pixelBudget) +
                         " pixels (raise it with --max-pixels)");
    }

    if (std::strcmp(format, "tiff") == 0 && !tiffDataInsideFile(path)) {
        throw ImageError(where + "corrupt image (its data runs past the end of the file)");
    }

    panorama.width = spec.width;
    panorama.height = spec.height;
    // Images with three or more channels use their first three as colour; one- or two-channel
    // images use channel 0 as grey, copied into all three (see readThroughBand).
    const int colourChannels = spec.nchannels >= 3 ? 3 : 1;
    int alpha = spec.alpha_channel;
    // A two-channel image that declares no alpha is taken as grey plus alpha.
    if (alpha < 0 && spec.nchannels == 2) {
        alpha = 1;  // grey and alpha
    }
    // Example: an RGBA file that reports alpha at index 0 loses its alpha and is read as plain
    // RGB.
    if (alpha >= 0 && alpha < colourChannels) {
        alpha = -1;  // an alpha among the colour channels is not one we can use
    }
    panorama.channels = alpha >= 0 ? 4 : 3;
    const oiio::TypeDesc::BASETYPE base = oiio::TypeDesc::BASETYPE(spec.format.basetype);
    oiio::TypeDesc type = oiio::TypeDesc::FLOAT;
    size_t typeSize = 4;
    // 8-bit codes, signed or not, are read as UINT8; half, float and double become floats; every
    // other integer type is converted to 16-bit words.
    if (base == oiio::TypeDesc::UINT8 || base == oiio::TypeDesc::INT8) {
        panorama.storage = Panorama::Storage::Bytes;
        type = oiio::TypeDesc::UINT8;
        typeSize = 1;
    } else if (base != oiio::TypeDesc::HALF && base != oiio::TypeDesc::FLOAT &&
               base != oiio::TypeDesc::DOUBLE) {
        panorama.storage = Panorama::Storage::Words;
        type = oiio::TypeDesc::UINT16;
        typeSize = 2;
    }
    // The buffer holds the whole image in the destination layout, always 3 or 4 channels.
    const size_t count = size_t(panorama.width) * panorama.height * panorama.channels;
    unsigned char* destination = nullptr;
    switch (panorama.storage) {
        case Panorama::Storage::Bytes:
            panorama.bytes.resize(count);
            destination = panorama.bytes.data();
            break;
        case Panorama::Storage::Words:
            panorama.words.resize(count);
            destination = reinterpret_cast<unsigned char*>(panorama.words.data());
            break;
        case Panorama::Storage::Floats:
            panorama.floats.resize(count);
            destination = reinterpret_cast<unsigned char*>(panorama.floats.data());
            break;
    }

    // Non-zero means the codes as delivered carry straight alpha.
    const bool unassociated = spec.get_int_attribute("oiio:UnassociatedAlpha", 0) != 0;
    const std::string colorSpace = spec.get_string_attribute("oiio:ColorSpace");
    const float fileGamma = spec.get_float_attribute("oiio:Gamma", 0.0f);
    CodeEncoding encoding = CodeEncoding::Srgb;
    float gamma = 1.0f;
    // Example: a colour space beginning with "Gamma" and a gamma of 2.2 gives Gamma with exponent
    // 2.2; a gamma of 1.0005 lies within 1e-3 of 1 and gives Linear; any other name gives sRGB.
    if (isLinear(colorSpace)) {
        encoding = CodeEncoding::Linear;
    } else if (oiio::Strutil::istarts_with(colorSpace, "Gamma") && fileGamma > 0.0f &&
               std::abs(fileGamma - 1.0f) > 1e-3f) {
        encoding = CodeEncoding::Gamma;
        gamma = fileGamma;
    } else if (oiio::Strutil::istarts_with(colorSpace, "Gamma") && fileGamma > 0.0f) {
        encoding = CodeEncoding::Linear;
    }
    // The listener learns the encoding before any rowsDone call, so it can prepare its decode
    // table first.
    if (listener.pixelsFollow) {
        listener.pixelsFollow(encoding, gamma);
    }
    // Each band is made final as it arrives: floats become premultiplied (as the lookups
    // filter them), and integer codes whose alpha is associated become straight.
    const auto finishBand = [&](size_t first, size_t values) {
        // Only four-channel pixels carry alpha, so three-channel bands are left as read.
        if (panorama.channels != 4) {
            return;
        }
        if (panorama.storage == Panorama::Storage::Floats) {
            // Floats that are already associated are left untouched.
            if (unassociated) {
                for (size_t i = first; i < first + values; i += 4) {
                    float* p = &panorama.floats[i];
                    p[0] *= p[3];
                    p[1] *= p[3];
                    p[2] *= p[3];
                }
            }
            return;
        }
        // Integer codes that arrive straight are already in the form they are kept in.
        if (unassociated) {
            return;
        }
        const auto straighten = [&](auto& codes, float top) {
            using Code = typename std::decay_t<decltype(codes)>::value_type;
            for (size_t i = first; i < first + values; i += 4) {
                const float a = float(codes[i + 3]);
                for (int c = 0; c < 3; ++c) {
                    // Example: byte code 100 with alpha 128 gives 100*255/128 = 199.2, rounded to
                    // 199; code 200 with alpha 100 gives 510, capped at 255; zero alpha makes the
                    // colour 0.
                    const float straight = a > 0.0f ? float(codes[i + c]) * top / a : 0.0f;
                    codes[i + c] = Code(std::fmin(top, std::round(straight)));
                }
            }
        };
        if (panorama.storage == Panorama::Storage::Bytes) {
            straighten(panorama.bytes, 255.0f);
        } else {
            straighten(panorama.words, 65535.0f);
        }
    };

    // Rows are read in bands: straight into place when the file's channels are laid out as
    // ours, through a small band buffer otherwise (grey, or alpha elsewhere).
    const int readChannels = std::max(colourChannels, alpha + 1);
    // Direct reading works when the first panorama.channels channels of the file are exactly RGB
    // or RGBA; any extra channels beyond those are never requested.
    const bool direct = colourChannels == 3 && (alpha < 0 || alpha == 3);
    const size_t rowBytes = size_t(panorama.width) * panorama.channels * typeSize;
    // Bands hold about 4 MiB of destination rows and never fewer than one row. Example: 8192 wide,
    // 4 float channels gives 131072-byte rows and 32 rows per band.
    const int bandRows = int(std::max<size_t>(1, (size_t(4) << 20) / rowBytes));
    std::vector<unsigned char> band;
    const auto readThroughBand = [&](int y, int rows, unsigned char* rowsOut, size_t pixels) {
        // The band holds readChannels channels per pixel, enough to reach the alpha channel
        // wherever it sits.
        band.resize(size_t(rows) * panorama.width * readChannels * typeSize);
        // spec.y offsets the rows by the image's data-window origin.
        if (!input->read_scanlines(0, 0, spec.y + y, spec.y + y + rows, 0, 0, readChannels, type,
                                   band.data())) {
            throw ImageError(where + "corrupt image (" + firstLine(input->geterror()) + ")");
        }
        for (size_t i = 0; i < pixels; ++i) {
            const unsigned char* in = &band[i * readChannels * typeSize];
            unsigned char* out = rowsOut + i * panorama.channels * typeSize;
            for (int c = 0; c < 3; ++c) {
                std::memcpy(out + c * typeSize, in + (colourChannels == 3 ? c : 0) * typeSize,
                            typeSize);
            }
            if (alpha >= 0) {
                std::memcpy(out + 3 * typeSize, in + alpha * typeSize, typeSize);
            }
        }
    };
    for (int y = 0; y < panorama.height; y += bandRows) {
        // The last band takes the rows that remain; a height of 100 with 32-row bands reads 32,
        // 32, 32 and then 4.
        const int rows = std::min(bandRows, panorama.height - y);
        unsigned char* rowsOut = destination + size_t(y) * rowBytes;
        const size_t pixels = size_t(rows) * panorama.width;
        if (direct) {
            if (!input->read_scanlines(0, 0, spec.y + y, spec.y + y + rows, 0, 0, panorama.channels,
                                       type, rowsOut)) {
                throw ImageError(where + "corrupt image (" + firstLine(input->geterror()) + ")");
            }
        } else {
            readThroughBand(y, rows, rowsOut, pixels);
        }
        // A reader that only warned (a JPEG cut short fills the rest with grey) still failed,
        // and a file cut short is refused as soon as its data runs out.
        if (input->has_error()) {
            throw ImageError(where + "corrupt image (" + firstLine(input->geterror()) + ")");
        }
        // The offset and length are counted in values, width times channels per row, matching the
        // indexing inside finishBand.
        finishBand(size_t(y) * panorama.width * panorama.channels, pixels * panorama.channels);
        if (listener.rowsDone) {
            // Reports the total number of rows finished so far, not the size of this band.
            listener.rowsDone(y + rows);
        }
    }
    // The reader is closed before quiet is destroyed, so anything it prints still goes to the null
    // device.
    input->close();
}

std::unique_ptr<RowWriter> openRowWriter(OutputFile& file, const std::string& extension,
                                         const ImageLayout& layout) {
    class OiioRowWriter : public RowWriter {
      public:
        OiioRowWriter(OutputFile& file, const std::string& extension, const ImageLayout& layout)
            : proxy_(file.stream(), oiio::Filesystem::IOProxy::Write) {
            where_ = quote(file.finalPath()) + ": ";
            // Silencing covers only creating and opening the writer; writeRows runs without it.
            const QuietStandardError quiet;
            output_ = oiio::ImageOutput::create(extension);
            if (!output_) {
                throw ImageError(where_ + "no writer (" + firstLine(oiio::geterror()) + ")");
            }
            // The writer writes through the exclusively created file's own handle and never
            // opens a file by name.
            if (!output_->supports("ioproxy") || !output_->set_ioproxy(&proxy_)) {
                throw ImageError(where_ + "the ." + extension +
                                 " writer cannot write through a handle");
            }
            // type_ is the type of the rows the caller passes in; with storeAsHalf the file stores
            // half and the library converts the floats.
            type_ = oiio::TypeDesc::FLOAT;
            if (layout.type == ImageLayout::Type::U8) {
                type_ = oiio::TypeDesc::UINT8;
            } else if (layout.type == ImageLayout::Type::U16) {
                type_ = oiio::TypeDesc::UINT16;
            }
            oiio::ImageSpec spec(layout.width, layout.height, layout.channels,
                                 layout.storeAsHalf ? oiio::TypeDesc::HALF : type_);
            // Integer codes are labelled sRGB and floats Linear, matching how EncodedImage
            // describes its contents.
            const bool integer = layout.type != ImageLayout::Type::F32;
            // (The TIFF writer, given a colour space, writes a directory that cannot be read
            // back when it writes through a handle; TIFF files are read as sRGB or linear by
            // their type anyway.)
            if (extension != "tif") {
                spec.attribute("oiio:ColorSpace", integer ? "sRGB" : "Linear");
            }
            if (integer && layout.channels == 4) {
                // Only integer RGBA is marked straight; float RGBA keeps its premultiplied alpha.
                spec.attribute("oiio:UnassociatedAlpha", 1);  // the codes carry straight alpha
            }
            if (extension == "png") {
                // Near the best size at a fraction of the time: light compression, and only
                // the two cheapest row filters.
                spec.attribute("png:compressionLevel", 3);
                spec.attribute("png:filter", 0x08 | 0x10);  // none and sub
            } else if (extension == "jpg") {
                spec.attribute("Compression", "jpeg:95");
            } else if (extension == "tif" || extension == "exr") {
                spec.attribute("compression", "zip");
            }
            // A failure here throws through fail with the writer's own message.
            if (!output_->open(file.finalPath(), spec)) {
                fail();
            }
        }
        void writeRows(const void* rows, int count) override {
            // Rows must arrive top to bottom; nextRow_ makes each call continue where the previous
            // one stopped, and count rows of width times channels values of type_ are read from
            // rows.
            if (!output_->write_scanlines(nextRow_, nextRow_ + count, 0, type_, rows)) {
                fail();
            }
            nextRow_ += count;
        }
        void close() override {
            const QuietStandardError quiet;
            // Closing finishes the file, so it can fail too, and failure is reported the same way
            // as a write error.
            if (!output_->close()) {
                fail();
            }
        }

      private:
        // Every failure throws, taking the first line of the writer's error text.
        [[noreturn]] void fail() {
            throw ImageError(where_ + "cannot write (" + firstLine(output_->geterror()) + ")");
        }

        oiio::Filesystem::IOFile proxy_;
        std::unique_ptr<oiio::ImageOutput> output_;
        oiio::TypeDesc type_;
        std::string where_;
        int nextRow_ = 0;
    };
    // The constructor throws ImageError on any failure, so a returned writer is always open and
    // ready for rows.
    return std::make_unique<OiioRowWriter>(file, extension, layout);
}

}  // namespace render
