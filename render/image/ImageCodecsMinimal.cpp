// The image layer's codecs where no image library is at hand (the Windows build): it reads the
// plain binary Netpbm formats (PPM and PGM, 8 or 16-bit) and PFM, and writes PNG (8 or 16-bit,
// uncompressed deflate blocks) and Radiance HDR (flat RGBE). Small enough to check by eye.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "render/base/Numbers.h"
#include "render/image/ImageCodecs.h"

namespace render {

const WritableFormat writableFormatTable[] = {
    {"png", {Depth::Eight, Depth::Sixteen, Depth::Default}},
    {"hdr", {Depth::Float, Depth::Default, Depth::Default}},
};
const int writableFormatCount = int(sizeof writableFormatTable / sizeof writableFormatTable[0]);

const char* readableFormats() {
    return "binary PPM, PGM or PFM";
}

const char* writableFormats() {
    return ".png or .hdr";
}

namespace {

// Lets unique_ptr close the FILE on every way out of decodeImage, throws included.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// One header token of a Netpbm file (comments skipped); empty at the end of the file.
std::string headerToken(std::FILE* file) {
    std::string token;
    int c = std::fgetc(file);
    // Skips whitespace and each '#' comment through its newline before the token; a token stops at
    // 32 characters, so a long run of non-space bytes is cut instead of growing.
    while (c != EOF && (std::isspace(c) || c == '#')) {
        if (c == '#') {
            while (c != EOF && c != '\n') {
                c = std::fgetc(file);
            }
        }
        c = std::fgetc(file);
    }
    while (c != EOF && !std::isspace(c) && token.size() < 32) {
        token += char(c);
        c = std::fgetc(file);
    }
    return token;  // the single whitespace after the token is consumed
}

long long headerNumber(std::FILE* file, const std::string& where) {
    const std::string token = headerToken(file);
    char* end = nullptr;
    // end must reach the token's end, so "12x", an empty token at end of file, zero, negatives and
    // anything over a million are all malformed, which keeps width and height within an int.
    const long long value = std::strtoll(token.c_str(), &end, 10);
    if (token.empty() || *end != '\0' || value < 1 || value > 1000000) {
        throw RenderError(where + "malformed header");
    }
    return value;
}

std::uint32_t crc32(const unsigned char* data, size_t size, std::uint32_t crc = 0) {
    // Built once, on first use, from the reflected CRC-32 polynomial that PNG uses.
    static const auto table = [] {
        std::unique_ptr<std::uint32_t[]> t(new std::uint32_t[256]);
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) != 0 ? 0xedb88320u ^ (c >> 1) : c >> 1;
            }
            t[n] = c;
        }
        return t;
    }();
    // Inverting before and after lets a caller continue a running CRC by passing the previous
    // result back as crc; 0 starts a new one.
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) {
        crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
    }
    return ~crc;
}

// Appends to the file in order, keeping the first failure.
class Appender {
  public:
    explicit Appender(OutputFile& file) : file_(file) {}
    // The offset advances even past a failed write, so later pieces still land where they belong
    // and the caller checks failed() once at the end.
    void bytes(const void* data, size_t size) {
        if (!file_.writeAt(data, size, offset_)) {
            failed_ = true;
        }
        offset_ += size;
    }
    void bigEndian(std::uint32_t value) {
        const unsigned char b[4] = {(unsigned char)(value >> 24), (unsigned char)(value >> 16),
                                    (unsigned char)(value >> 8), (unsigned char)value};
        bytes(b, 4);
    }
    bool failed() const { return failed_; }

  private:
    OutputFile& file_;
    std::uint64_t offset_ = 0;
    bool failed_ = false;
};

// A chunk is its data length, the four-letter type, the data, then a CRC over type and data but
// not the length: IEND comes to 12 bytes.
void pngChunk(Appender& out, const char* type, const std::vector<unsigned char>& data) {
    out.bigEndian(std::uint32_t(data.size()));
    std::vector<unsigned char> typed(type, type + 4);
    typed.insert(typed.end(), data.begin(), data.end());
    out.bytes(typed.data(), typed.size());
    out.bigEndian(crc32(typed.data(), typed.size()));
}

void writePng(OutputFile& file, const ImageLayout& image, const void* pixels) {
    const bool sixteen = image.type == ImageLayout::Type::U16;
    const size_t rowBytes = size_t(image.width) * image.channels * (sixteen ? 2 : 1);
    // The zlib stream: stored blocks of at most 65535 bytes, then the Adler-32 checksum.
    std::vector<unsigned char> raw;
    // Each row is led by filter type 0, so raw holds height x (rowBytes + 1) bytes: a 3x2 RGB
    // 8-bit image gives 2 x 10 = 20.
    raw.reserve((rowBytes + 1) * image.height);
    for (int y = 0; y < image.height; ++y) {
        raw.push_back(0);  // no filter
        // PNG stores 16-bit samples most significant byte first, whatever the host order of the
        // input.
        if (sixteen) {
            const auto* row = static_cast<const std::uint16_t*>(pixels) +
                              size_t(y) * image.width * image.channels;
            for (size_t i = 0; i < size_t(image.width) * image.channels; ++i) {
                raw.push_back((unsigned char)(row[i] >> 8));
                raw.push_back((unsigned char)row[i]);
            }
        } else {
            const auto* row = static_cast<const unsigned char*>(pixels) + y * rowBytes;
            raw.insert(raw.end(), row, row + rowBytes);
        }
    }
    // zlib header: 0x78 is deflate with a 32 KiB window, and 0x01 makes 0x7801 = 30721 a multiple
    // of 31, as the header check requires.
    std::vector<unsigned char> zlib = {0x78, 0x01};
    std::uint32_t a = 1, b = 0;
    // begin == 0 forces one block even when raw is empty; otherwise blocks hold at most 65535
    // bytes, the stored-block limit: 140000 bytes become 65535, 65535 and 8930, the last marked
    // final.
    for (size_t begin = 0; begin < raw.size() || begin == 0; begin += 65535) {
        const size_t size = std::min<size_t>(65535, raw.size() - begin);
        const bool last = begin + size >= raw.size();
        // Block header: BFINAL in bit 0 with BTYPE 00 (stored), then LEN and its one's complement
        // NLEN, each low byte first.
        zlib.push_back(last ? 1 : 0);
        zlib.push_back((unsigned char)size);
        zlib.push_back((unsigned char)(size >> 8));
        zlib.push_back((unsigned char)~size);
        zlib.push_back((unsigned char)(~size >> 8));
        zlib.insert(zlib.end(), raw.begin() + begin, raw.begin() + begin + size);
        for (size_t i = begin; i < begin + size; ++i) {
            // Adler-32 over the uncompressed bytes, modulo 65521 (the largest prime below 2^16); a
            // starts at 1 and b at 0, and it is appended most significant byte first.
            a = (a + raw[i]) % 65521;
            b = (b + a) % 65521;
        }
        if (last) {
            break;
        }
    }
    const std::uint32_t adler = (b << 16) | a;
    for (int shift = 24; shift >= 0; shift -= 8) {
        zlib.push_back((unsigned char)(adler >> shift));
    }

    Appender out(file);
    out.bytes("\x89PNG\r\n\x1a\n", 8);
    std::vector<unsigned char> header(13);
    for (int i = 0; i < 4; ++i) {
        // IHDR's last three bytes stay 0 from the vector's zero fill: deflate compression,
        // adaptive filtering, no interlace.
        header[i] = (unsigned char)(std::uint32_t(image.width) >> (24 - 8 * i));
        header[4 + i] = (unsigned char)(std::uint32_t(image.height) >> (24 - 8 * i));
    }
    header[8] = sixteen ? 16 : 8;
    header[9] = image.channels == 4 ? 6 : 2;  // RGBA or RGB
    pngChunk(out, "IHDR", header);
    // Rendering intent 0 (perceptual); the chunk tells readers the codes are sRGB.
    pngChunk(out, "sRGB", {0});
    pngChunk(out, "IDAT", zlib);
    pngChunk(out, "IEND", {});
    if (out.failed()) {
        throw RenderError(quote(file.finalPath()) + ": write failed");
    }
}

void writeHdr(OutputFile& file, const ImageLayout& image, const void* pixels) {
    Appender out(file);
    char header[96];
    const int length =
        std::snprintf(header, sizeof header, "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y %d +X %d\n",
                      image.height, image.width);
    out.bytes(header, size_t(length));
    const auto* rgb = static_cast<const float*>(pixels);
    // Each pixel is read as 3 floats and written flat as four bytes, without run-length encoding,
    // one row at a time.
    std::vector<unsigned char> row(size_t(image.width) * 4);
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const float* p = &rgb[(size_t(y) * image.width + x) * 3];
            const float largest = std::max({p[0], p[1], p[2]});
            unsigned char* e = &row[size_t(x) * 4];
            // The negated test also sends NaN, zero and all-negative pixels to the all-zero code,
            // black.
            if (!(largest > 1e-32f)) {
                e[0] = e[1] = e[2] = e[3] = 0;
                continue;
            }
            int exponent = 0;
            // frexp splits largest into a mantissa in [0.5, 1) and an exponent, so the largest
            // channel maps to mantissa x 256: largest 3.0 gives 0.75 and 2, scale 64, code 192 and
            // exponent byte 130, and 192 x 2^(130 - 136) is 3.0 again.
            const float scale = std::frexp(largest, &exponent) * 256.0f / largest;
            for (int c = 0; c < 3; ++c) {
                // Negative channels clamp to 0, and the cast truncates; the largest channel stays
                // under 256 because its mantissa is below 1.
                e[c] = (unsigned char)std::fmax(0.0f, p[c] * scale);
            }
            e[3] = (unsigned char)(exponent + 128);
        }
        out.bytes(row.data(), row.size());
    }
    if (out.failed()) {
        throw RenderError(quote(file.finalPath()) + ": write failed");
    }
}

// Reads all of size bytes, or refuses a file shorter than its header says.
void readAll(std::FILE* file, void* data, size_t size, const std::string& where) {
    // A short read, from end of file or from an error, is refused the same way.
    if (std::fread(data, 1, size, file) != size) {
        throw RenderError(where + "the file is shorter than its header says");
    }
}

// A PFM's pixels after its size: linear floats, rows from the bottom up, either byte order.
void decodePortableFloats(std::FILE* file, int fileChannels, Image& image,
                          const DecodeListener& listener, const std::string& where) {
    const size_t pixels = size_t(image.width) * image.height;
    // Only the sign of the scale token is used: negative means little-endian. headerToken consumed
    // the one whitespace after it, so the float data starts at the current position.
    const std::string scaleText = headerToken(file);
    const double scale = std::strtod(scaleText.c_str(), nullptr);
    const bool littleEndian = scale < 0;
    std::vector<float> in(pixels * fileChannels);
    readAll(file, in.data(), in.size() * 4, where);
    image.storage = Image::Storage::Floats;
    if (listener.pixelsFollow) {
        listener.pixelsFollow(CodeEncoding::Linear, 1.0f);
    }
    image.floats.resize(pixels * 3);
    for (size_t i = 0; i < pixels; ++i) {
        const size_t row = i / image.width, column = i % image.width;
        // PFM stores the bottom row first, so output row 0 reads file row height - 1: with height
        // 4, output row 1 comes from file row 2.
        const size_t from = (size_t(image.height) - 1 - row) * image.width + column;
        for (int c = 0; c < 3; ++c) {
            std::uint32_t bits;
            // Copied as raw bits so that a big-endian file's words can be swapped before they
            // become floats; a grey Pf file's one channel fills all three colour channels.
            std::memcpy(&bits, &in[from * fileChannels + (fileChannels == 3 ? c : 0)], 4);
            if (!littleEndian) {
                bits =
                    (bits >> 24) | ((bits >> 8) & 0xff00) | ((bits << 8) & 0xff0000) | (bits << 24);
            }
            const float value = bitCast<float>(bits);
            image.floats[i * 3 + c] = std::isfinite(value) ? value : 0.0f;
        }
    }
}

// A PGM's or PPM's pixels after its size: codes up to its largest value, scaled to 8 or 16
// bits.
void decodePortableCodes(std::FILE* file, int fileChannels, Image& image,
                         const DecodeListener& listener, const std::string& where) {
    const size_t pixels = size_t(image.width) * image.height;
    const long long top = headerNumber(file, where);
    // Netpbm allows a largest value up to 65535; above 255, each sample takes two bytes, most
    // significant first.
    if (top > 65535) {
        throw RenderError(where + "malformed header");
    }
    const bool wide = top > 255;
    std::vector<unsigned char> in(pixels * fileChannels * (wide ? 2 : 1));
    readAll(file, in.data(), in.size(), where);
    if (wide) {
        image.storage = Image::Storage::Words;
        image.words.resize(pixels * 3);
    } else {
        image.storage = Image::Storage::Bytes;
        image.bytes.resize(pixels * 3);
    }
    if (listener.pixelsFollow) {
        listener.pixelsFollow(CodeEncoding::Srgb, 1.0f);
    }
    for (size_t i = 0; i < pixels; ++i) {
        for (int c = 0; c < 3; ++c) {
            const size_t at = i * fileChannels + (fileChannels == 3 ? c : 0);
            const long long code = wide ? (in[at * 2] << 8 | in[at * 2 + 1]) : in[at];
            const long long full = wide ? 65535 : 255;
            // Rounds to the nearest full-range code and caps codes above top: top 100 and code 50
            // give (50 x 255 + 50) / 100 = 128; top 1023 and code 512 give 32800 of 65535.
            const long long scaled = std::min(full, (code * full + top / 2) / top);
            if (wide) {
                image.words[i * 3 + c] = std::uint16_t(scaled);
            } else {
                image.bytes[i * 3 + c] = std::uint8_t(scaled);
            }
        }
    }
}

}  // namespace

void decodeImage(const std::string& path, long long pixelBudget, Image& image,
                 const DecodeListener& listener) {
    const std::string where = quote(path) + ": ";
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        throw RenderError(where + std::strerror(errno));
    }
    const std::string magic = headerToken(file.get());
    const bool floats = magic == "PF" || magic == "Pf";
    // P5 is binary PGM, P6 binary PPM, PF colour PFM and Pf grey PFM; the ASCII Netpbm forms are
    // refused.
    if (magic != "P5" && magic != "P6" && !floats) {
        throw RenderError(where + "not an image this build reads (" + readableFormats() + ")");
    }
    image.width = int(headerNumber(file.get(), where));
    image.height = int(headerNumber(file.get(), where));
    // headerNumber already keeps both sizes within 1 to 1,000,000; here a width of 1 is refused
    // too.
    if (image.width < 2 || image.height < 1) {
        throw RenderError(where + "unsupported size " + std::to_string(image.width) + "x" +
                          std::to_string(image.height));
    }
    // Checked before any buffer is sized, so a header claiming a huge image fails without
    // allocating it.
    checkPixelBudget(where, image.width, image.height, pixelBudget);
    image.channels = 3;
    const int fileChannels = magic == "P6" || magic == "PF" ? 3 : 1;
    if (floats) {
        decodePortableFloats(file.get(), fileChannels, image, listener, where);
    } else {
        decodePortableCodes(file.get(), fileChannels, image, listener, where);
    }
    // Rows are reported once, all together, after the whole image is decoded.
    if (listener.rowsDone) {
        listener.rowsDone(image.height);
    }
}

std::unique_ptr<RowWriter> openRowWriter(OutputFile& file, const std::string& extension,
                                         const ImageLayout& layout) {
    // These formats are written in one go at the end, from rows kept until then.
    class WholeImageWriter : public RowWriter {
      public:
        WholeImageWriter(OutputFile& file, std::string extension, const ImageLayout& layout)
            : file_(file), extension_(std::move(extension)), layout_(layout) {
            // Every row is kept in memory until close, with room reserved up front for the whole
            // image; prepareRows keeps RowWriter's do-nothing default.
            rows_.reserve(layout.bytesPerRow() * size_t(layout.height));
        }
        void writeRows(const void* rows, int count) override {
            const auto* bytes = static_cast<const unsigned char*>(rows);
            // Appends count rows of bytesPerRow bytes each; rows must come top to bottom, since
            // their positions are not recorded.
            rows_.insert(rows_.end(), bytes, bytes + layout_.bytesPerRow() * size_t(count));
        }
        // The file is written only here, in one go; any extension but png is written as Radiance
        // HDR.
        void close() override {
            if (extension_ == "png") {
                writePng(file_, layout_, rows_.data());
            } else {
                writeHdr(file_, layout_, rows_.data());
            }
        }

      private:
        OutputFile& file_;
        std::string extension_;
        ImageLayout layout_;
        std::vector<unsigned char> rows_;
    };
    return std::make_unique<WholeImageWriter>(file, extension, layout);
}

}  // namespace render
