#include "render/image/PngWriter.h"

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "render/base/Pixels.h"
#include "render/base/SafeFiles.h"
#include "render/image/PanoramaXmp.h"

namespace render {
namespace {

void putBigEndian(unsigned char* at, std::uint32_t value) {
    at[0] = static_cast<unsigned char>(value >> 24);
    at[1] = static_cast<unsigned char>(value >> 16);
    at[2] = static_cast<unsigned char>(value >> 8);
    at[3] = static_cast<unsigned char>(value);
}

// A whole chunk: length, type, data, CRC.
std::vector<unsigned char> chunk(const char type[4], const unsigned char* data, size_t size) {
    std::vector<unsigned char> bytes(12 + size);
    putBigEndian(bytes.data(), std::uint32_t(size));
    std::memcpy(&bytes[4], type, 4);
    if (size > 0) {
        std::memcpy(&bytes[8], data, size);
    }
    putBigEndian(&bytes[8 + size], std::uint32_t(crc32(0, &bytes[4], uInt(size + 4))));
    return bytes;
}

// PNG's filter types.
enum Filter : unsigned char { Sub = 1, Up = 2 };

// A band deflated: an IDAT chunk, and what the stream's checksum needs of it.
struct PreparedBand {
    std::vector<unsigned char> chunk;
    std::uint32_t adler = 1;
    size_t rawSize = 0;
};

// What each rendering thread keeps from band to band: its buffers, and its deflater.
//
// The deflater is zlib's, run-length only (distances of one pixel, over rows already
// filtered against their neighbours): on rendered frames it packs tighter than ISA-L's level
// 1, at about three times its cost. A file's bytes must follow from its pixels alone, and
// ISA-L's level 1 was seen (on an AVX-512 machine) to parse the same band two ways, now and
// then, for the whole life of a thread.
struct DeflateBuffers {
    std::vector<unsigned char, NoFill<unsigned char>> filtered;
    std::vector<unsigned char, NoFill<unsigned char>> deflated;
    z_stream stream{};
    bool ready = false;

    DeflateBuffers() = default;
    DeflateBuffers(const DeflateBuffers&) = delete;
    DeflateBuffers& operator=(const DeflateBuffers&) = delete;
    ~DeflateBuffers() {
        if (ready) {
            deflateEnd(&stream);
        }
    }
    // The deflater, reset for a new band; false if it could not be had.
    bool reset() {
        if (!ready) {
            constexpr int rawDeflate = -15, mostMemory = 9;
            ready = deflateInit2(&stream, 1, Z_DEFLATED, rawDeflate, mostMemory, Z_RLE) == Z_OK;
            return ready;
        }
        return deflateReset(&stream) == Z_OK;
    }
};

class PngWriter : public RowWriter {
  public:
    PngWriter(OutputFile& file, const ImageLayout& layout) : file_(file), layout_(layout) {
        bytesPerSample_ = layout.type == ImageLayout::Type::U16 ? 2 : 1;
        unsigned char header[13];
        putBigEndian(header, std::uint32_t(layout.width));
        putBigEndian(header + 4, std::uint32_t(layout.height));
        header[8] = static_cast<unsigned char>(8 * bytesPerSample_);
        header[9] = layout.channels == 4 ? 6 : 2;  // RGBA or RGB
        header[10] = header[11] = header[12] = 0;  // deflate, adaptive filters, no interlace
        static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
        append(signature, sizeof signature);
        append(chunk("IHDR", header, sizeof header));
        // The codes are sRGB: the chunk, and the gamma and primaries older readers use.
        unsigned char gamma[4];
        putBigEndian(gamma, 45455);
        append(chunk("gAMA", gamma, sizeof gamma));
        const unsigned char intent = 0;  // perceptual
        append(chunk("sRGB", &intent, 1));
        const std::uint32_t primaries[8] = {31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000};
        unsigned char chromaticities[32];
        for (int i = 0; i < 8; ++i) {
            putBigEndian(chromaticities + 4 * i, primaries[i]);
        }
        append(chunk("cHRM", chromaticities, sizeof chromaticities));
        if (layout.panorama.given()) {
            // International text, uncompressed, no language: the XMP packet as viewers find it.
            static const char keyword[] = "XML:com.adobe.xmp\0\0\0\0\0";
            std::string text(keyword, sizeof keyword - 1);
            text += panoramaXmp(layout.panorama);
            append(chunk("iTXt", reinterpret_cast<const unsigned char*>(text.data()), text.size()));
        }
        const unsigned char zlibHeader[2] = {0x78, 0x01};  // deflate, 32K window, no dictionary
        append(chunk("IDAT", zlibHeader, sizeof zlibHeader));
    }

    void prepareRows(int firstRow, const void* rows, int count) override {
        PreparedBand band = deflateRows(firstRow, static_cast<const unsigned char*>(rows), count);
        std::lock_guard<std::mutex> hold(lock_);
        prepared_[firstRow] = std::move(band);
    }

    void writeRows(const void* rows, int count) override {
        PreparedBand band;
        {
            std::unique_lock<std::mutex> hold(lock_);
            const auto found = prepared_.find(nextRow_);
            if (found != prepared_.end()) {
                band = std::move(found->second);
                prepared_.erase(found);
            } else {
                hold.unlock();
                band = deflateRows(nextRow_, static_cast<const unsigned char*>(rows), count);
            }
        }
        append(band.chunk);
        adler_ = std::uint32_t(adler32_combine(adler_, band.adler, z_off_t(band.rawSize)));
        nextRow_ += count;
    }

    void close() override {
        unsigned char trailer[4];
        putBigEndian(trailer, adler_);
        append(chunk("IDAT", trailer, sizeof trailer));
        append(chunk("IEND", nullptr, 0));
    }

  private:
    // Rows filtered and deflated as blocks of the stream, flushed to a byte: the last band's
    // end it.
    PreparedBand deflateRows(int firstRow, const unsigned char* rows, int count) const {
        thread_local DeflateBuffers buffers;
        const size_t rowBytes = layout_.bytesPerRow();
        const size_t rawSize = (rowBytes + 1) * size_t(count);
        resizeOrRefuse(buffers.filtered, rawSize, "a band of the PNG file");
        unsigned char* out = buffers.filtered.data();
        const size_t pixelBytes = size_t(layout_.channels) * size_t(bytesPerSample_);
        std::vector<unsigned char> row(rowBytes), above(rowBytes);
        for (int r = 0; r < count; ++r) {
            // PNG's samples are big-endian.
            const unsigned char* source = rows + rowBytes * size_t(r);
            if (bytesPerSample_ == 2) {
                for (size_t i = 0; i < rowBytes; i += 2) {
                    std::uint16_t word;
                    std::memcpy(&word, source + i, 2);
                    row[i] = static_cast<unsigned char>(word >> 8);
                    row[i + 1] = static_cast<unsigned char>(word);
                }
            } else {
                std::memcpy(row.data(), source, rowBytes);
            }
            // Each row less the row above where the band has one (cheap, and as small as the
            // costlier filters within a few percent on photographs); the band's first row less
            // the pixel on its left.
            unsigned char* filtered = out + (rowBytes + 1) * size_t(r);
            if (r == 0) {
                filtered[0] = Sub;
                for (size_t i = 0; i < rowBytes; ++i) {
                    filtered[1 + i] = static_cast<unsigned char>(
                        row[i] - (i >= pixelBytes ? row[i - pixelBytes] : 0));
                }
            } else {
                filtered[0] = Up;
                for (size_t i = 0; i < rowBytes; ++i) {
                    filtered[1 + i] = static_cast<unsigned char>(row[i] - above[i]);
                }
            }
            row.swap(above);
        }

        PreparedBand band;
        band.rawSize = rawSize;
        band.adler = std::uint32_t(adler32(1, out, uInt(rawSize)));

        // Room for the blocks even if nothing compresses: stored blocks add a few bytes per
        // 64 KB, and the flush's empty one five.
        const size_t room = rawSize + rawSize / 64 + 1024;
        resizeOrRefuse(buffers.deflated, room + 8, "a band of the PNG file");
        if (!buffers.reset()) {
            throw RenderError("out of memory compressing a band of the PNG file");
        }
        z_stream& stream = buffers.stream;
        const bool last = firstRow + count >= layout_.height;
        stream.next_in = out;
        stream.avail_in = uInt(rawSize);
        stream.next_out = buffers.deflated.data() + 8;
        stream.avail_out = uInt(room);
        const int result = deflate(&stream, last ? Z_FINISH : Z_FULL_FLUSH);
        if (result != (last ? Z_STREAM_END : Z_OK) || stream.avail_in != 0) {
            throw RenderError(quote(file_.finalPath()) + ": cannot compress a band of rows");
        }
        const size_t size = room - stream.avail_out;

        band.chunk = chunk("IDAT", buffers.deflated.data() + 8, size);
        return band;
    }

    void append(const std::vector<unsigned char>& bytes) { append(bytes.data(), bytes.size()); }
    void append(const unsigned char* data, size_t size) {
        // A failed write is kept by the file, which then refuses to commit.
        file_.writeAt(data, size, offset_);
        offset_ += size;
    }

    OutputFile& file_;
    ImageLayout layout_;
    int bytesPerSample_ = 1;
    std::uint64_t offset_ = 0;
    std::uint32_t adler_ = 1;
    int nextRow_ = 0;
    std::mutex lock_;
    std::map<int, PreparedBand> prepared_;
};

}  // namespace

std::unique_ptr<RowWriter> openPngWriter(OutputFile& file, const ImageLayout& layout) {
    return std::make_unique<PngWriter>(file, layout);
}

}  // namespace render
