#include "render/image/PngReader.h"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "render/base/Numbers.h"
#include "render/base/Pixels.h"
#include "render/base/SafeFiles.h"
#include "render/image/IccProfile.h"
#include "render/image/ImageCodecs.h"
#include "render/image/PanoramaXmp.h"

namespace render {
namespace {

bool isType(const unsigned char* type, const char* name) {
    return std::memcmp(type, name, 4) == 0;
}

// Whether a chunk before the pixels says nothing about how they read, or (sRGB) what this
// reader assumes. Text is harmless unless the image library takes it for a setting of its own
// ("oiio:ColorSpace"); a placement only at the origin.
bool harmless(const ReadOnlyFile& file, const unsigned char* type, std::uint32_t length,
              std::uint64_t data) {
    for (const char* name : {"sRGB", "cHRM", "pHYs", "tIME", "sBIT", "bKGD"}) {
        if (isType(type, name)) {
            return true;
        }
    }
    if (isType(type, "tEXt") || isType(type, "zTXt") || isType(type, "iTXt")) {
        // (The library writes its colour space as text, and reads it back.)
        static const char srgb[] = "oiio:ColorSpace\0sRGB";
        char text[sizeof srgb - 1] = {};
        const bool read = file.readAt(text, std::min<size_t>(length, sizeof text), data);
        return read && (std::memcmp(text, "oiio:", std::min<size_t>(length, 5)) != 0 ||
                        (isType(type, "tEXt") && length == sizeof text &&
                         std::memcmp(text, srgb, sizeof text) == 0));
    }
    if (isType(type, "oFFs")) {
        unsigned char offsets[8];
        return length == 9 && file.readAt(offsets, sizeof offsets, data) &&
               bigEndian(offsets) == 0 && bigEndian(offsets + 4) == 0;
    }
    return false;
}

std::string rowsShort(std::uint32_t rows, std::uint32_t height) {
    return "fewer rows than the image has: " + std::to_string(rows) + " of " +
           std::to_string(height);
}

// Whether the colour chunk (gAMA or sRGB) whose header is at offset has the length it must,
// a value it may have, and its checksum; value is then what it holds.
bool soundColourChunk(const ReadOnlyFile& file, const unsigned char* header, std::uint64_t offset,
                      std::uint32_t length, std::uint32_t& value) {
    unsigned char data[4 + 4 + 4];  // type, data, checksum
    if (bigEndian(header) != length || !file.readAt(data, 4 + length + 4, offset + 4) ||
        crc32(0, data, 4 + length) != bigEndian(data + 4 + length)) {
        return false;
    }
    value = length == 1 ? data[4] : bigEndian(data + 4);
    return length == 1 ? value <= 3 : value != 0;  // an intent; a gamma
}

// Whether an iCCP chunk (its length word and type at header) is sound and embeds the sRGB
// profile: such a PNG is the sRGB this reader assumes. (At most a megabyte, compressed or
// not: sRGB profiles take a few kilobytes.)
bool srgbProfileChunk(const ReadOnlyFile& file, const unsigned char* header, std::uint64_t offset) {
    constexpr std::uint32_t largest = 1u << 20;
    const std::uint32_t length = bigEndian(header);
    if (length > largest) {
        return false;
    }
    std::vector<unsigned char> chunk(4 + size_t(length) + 4);  // type, data, checksum
    if (!file.readAt(chunk.data(), chunk.size(), offset + 4) ||
        crc32(0, chunk.data(), 4 + length) != bigEndian(chunk.data() + 4 + length)) {
        return false;
    }
    // The profile's name (1 to 79 bytes), its end, the compression method (0: deflate).
    const unsigned char* data = chunk.data() + 4;
    const unsigned char* nameEnd =
        static_cast<const unsigned char*>(std::memchr(data, 0, std::min<size_t>(length, 80)));
    if (nameEnd == nullptr || nameEnd == data || size_t(nameEnd - data) + 2 > length ||
        nameEnd[1] != 0) {
        return false;
    }
    const unsigned char* compressed = nameEnd + 2;
    std::vector<unsigned char> profile(largest);
    uLongf size = largest;
    return uncompress(profile.data(), &size, compressed, uLong(data + length - compressed)) ==
               Z_OK &&
           isSrgbProfile(profile.data(), size);
}

// Undoes the row's filter in place, against the row above (zeros above the first).
void unfilter(int filter, unsigned char* row, const unsigned char* above, size_t bytes,
              size_t pixelBytes) {
    switch (filter) {
        case 0:
            break;
        case 1:
            for (size_t i = pixelBytes; i < bytes; ++i) {
                row[i] = static_cast<unsigned char>(row[i] + row[i - pixelBytes]);
            }
            break;
        case 2:
            for (size_t i = 0; i < bytes; ++i) {
                row[i] = static_cast<unsigned char>(row[i] + above[i]);
            }
            break;
        case 3:
            for (size_t i = 0; i < pixelBytes; ++i) {
                row[i] = static_cast<unsigned char>(row[i] + (above[i] >> 1));
            }
            for (size_t i = pixelBytes; i < bytes; ++i) {
                row[i] =
                    static_cast<unsigned char>(row[i] + ((row[i - pixelBytes] + above[i]) >> 1));
            }
            break;
        case 4:
            for (size_t i = 0; i < pixelBytes; ++i) {
                row[i] = static_cast<unsigned char>(row[i] + above[i]);
            }
            for (size_t i = pixelBytes; i < bytes; ++i) {
                const int a = row[i - pixelBytes], b = above[i], c = above[i - pixelBytes];
                const int p = a + b - c;
                const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                row[i] = static_cast<unsigned char>(row[i] + (pa <= pb && pa <= pc ? a
                                                              : pb <= pc           ? b
                                                                                   : c));
            }
            break;
    }
}

}  // namespace

namespace {

// What a PNG this reader takes says before its pixels.
struct PlainHeader {
    std::uint32_t width = 0, height = 0;
    int depth = 8;
    int channels = 3;
    std::uint64_t firstData = 0;  // where the first IDAT chunk starts
    PanoramaCrop panorama;        // as its XMP packet says, if it does
};

// The panorama an uncompressed XMP text chunk (its length word and type at header) marks, if
// any. (A packet past a megabyte is no GPano packet.)
void readXmpChunk(const ReadOnlyFile& file, const unsigned char* header, std::uint64_t offset,
                  PanoramaCrop& panorama) {
    static const char keyword[] = "XML:com.adobe.xmp\0\0\0";  // no compression, no language
    const std::uint32_t length = bigEndian(header);
    if (length < sizeof keyword || length > (1u << 20)) {
        return;
    }
    std::string text(length, '\0');
    if (!file.readAt(text.data(), length, offset + 8) ||
        text.compare(0, sizeof keyword - 1, keyword, sizeof keyword - 1) != 0) {
        return;
    }
    // Past the language tag and the translated keyword.
    const size_t language = text.find('\0', sizeof keyword - 1);
    const size_t translated =
        language == std::string::npos ? language : text.find('\0', language + 1);
    if (translated != std::string::npos) {
        readPanoramaXmp(text.substr(translated + 1), panorama);
    }
}

// The header, and the chunks before the pixels: nothing when any is one this reader does not
// take, which sends the file to the image library, which reads what it says.
std::optional<PlainHeader> plainHeader(const ReadOnlyFile& file) {
    unsigned char head[8 + 8 + 13 + 4];
    if (!file.readAt(head, sizeof head, 0) || !isType(head + 12, "IHDR") ||
        bigEndian(head + 8) != 13) {
        return std::nullopt;
    }
    PlainHeader header;
    header.width = bigEndian(head + 16), header.height = bigEndian(head + 20);
    header.depth = head[24];
    const int colourType = head[25];
    if ((header.depth != 8 && header.depth != 16) || (colourType != 2 && colourType != 6) ||
        head[26] != 0 || head[27] != 0 || head[28] != 0 || header.width < 2 || header.height < 1 ||
        header.width > 0x7fffffffu || header.height > 0x7fffffffu ||
        crc32(0, head + 12, 17) != bigEndian(head + 29)) {
        return std::nullopt;
    }
    header.channels = colourType == 6 ? 4 : 3;
    std::uint64_t at = sizeof head;
    bool standardRgb = false, ownGamma = false;
    for (int chunks = 0;; ++chunks) {
        if (chunks > 1000) {
            return std::nullopt;  // more than any encoder writes; the library reads it as it can
        }
        unsigned char chunk[8];
        if (!file.readAt(chunk, sizeof chunk, at)) {
            return std::nullopt;
        }
        const unsigned char* type = chunk + 4;
        if (isType(type, "IDAT")) {
            break;
        }
        // A colour chunk counts only when it is sound, as the PNG library reads it: one that
        // fails its checksum, length or value is dropped there, and so here.
        std::uint32_t value = 0;
        if (isType(type, "gAMA")) {
            ownGamma =
                ownGamma || (soundColourChunk(file, chunk, at, 4, value) && !pngGammaIsSrgb(value));
        } else if (isType(type, "sRGB")) {
            standardRgb = standardRgb || soundColourChunk(file, chunk, at, 1, value);
        } else if (isType(type, "iCCP")) {
            // (Beside a gamma of its own, as the library reads it: handed over below.)
            if (!srgbProfileChunk(file, chunk, at)) {
                return std::nullopt;
            }
        } else if (!harmless(file, type, bigEndian(chunk), at + 8)) {
            return std::nullopt;
        } else if (isType(type, "iTXt")) {
            readXmpChunk(file, chunk, at, header.panorama);
        }
        at += 12 + std::uint64_t(bigEndian(chunk));
    }
    if (ownGamma && !standardRgb) {
        return std::nullopt;  // a gamma of its own
    }
    header.firstData = at;
    return header;
}

// The pixels: the IDAT chunks, in blocks, through the inflater; rows as they come out,
// unfiltered against the row above, into place.
class PixelRows {
  public:
    PixelRows(const ReadOnlyFile& file, const PlainHeader& header, Image& image,
              const DecodeListener& listener, const std::string& where)
        : file_(file),
          header_(header),
          image_(image),
          listener_(listener),
          where_(where),
          pixelBytes_(size_t(header.channels) * size_t(header.depth / 8)),
          rowBytes_(size_t(header.width) * pixelBytes_),
          bandRows_(std::max<std::uint32_t>(1, std::uint32_t((size_t(4) << 20) / rowBytes_))) {
        for (std::vector<unsigned char>& row : rows_) {
            resizeOrRefuse(row, rowBytes_ + 1, "a row of the image");  // (zeros above the first)
        }
        resizeOrRefuse(input_, size_t(1) << 20, "the compressed pixels");
        isal_inflate_init(&inflater_);
        inflater_.crc_flag = ISAL_ZLIB;
    }

    void readAll() {
        std::uint64_t at = header_.firstData;
        while (!ended_) {
            at = readChunk(at);
        }
        if (row_ == header_.height && filled_ != 0) {
            throw corrupt(std::to_string(filled_) + " byte" + (filled_ == 1 ? "" : "s") +
                          " past the last row");
        }
        if (row_ != header_.height) {
            throw corrupt(rowsShort(row_, header_.height));
        }
    }

  private:
    RenderError corrupt(const std::string& why) const {
        return RenderError(where_ + "corrupt image (" + why + ")");
    }

    // Inflates the IDAT chunk at at, checks its checksum, and returns where the next starts.
    std::uint64_t readChunk(std::uint64_t at) {
        unsigned char chunk[8];
        if (!file_.readAt(chunk, sizeof chunk, at)) {
            throw corrupt("the file ends inside its pixels");
        }
        if (!isType(chunk + 4, "IDAT")) {
            throw corrupt(row_ == header_.height && filled_ == 0 ? "no checksum after the last row"
                                                                 : rowsShort(row_, header_.height));
        }
        std::uint64_t left = bigEndian(chunk);
        if (left > 0x7fffffffu) {
            throw corrupt("a chunk longer than PNG allows");
        }
        std::uint32_t crc = std::uint32_t(crc32(0, chunk + 4, 4));
        std::uint64_t offset = at + 8;
        while (left > 0) {
            const size_t take = size_t(std::min<std::uint64_t>(left, input_.size()));
            if (!file_.readAt(input_.data(), take, offset)) {
                throw corrupt("the file ends inside its pixels");
            }
            crc = std::uint32_t(crc32(crc, input_.data(), uInt(take)));
            offset += take;
            left -= take;
            inflateBlock(take);
            if (ended_ && (inflater_.avail_in > 0 || left > 0)) {
                // Data after the stream's end is not part of the image.
                break;
            }
        }
        if (left == 0) {
            unsigned char stored[4];
            if (!file_.readAt(stored, sizeof stored, offset) || bigEndian(stored) != crc) {
                throw corrupt("a chunk's checksum does not match");
            }
        }
        return offset + left + 4;
    }

    // Until the block of size bytes is used up and the inflater has nothing more to give from
    // it (it may hold back output of its own), or the stream ends.
    void inflateBlock(size_t size) {
        inflater_.next_in = input_.data();
        inflater_.avail_in = std::uint32_t(size);
        for (;;) {
            unsigned char* current = rows_[row_ & 1].data();
            inflater_.next_out = current + filled_;
            inflater_.avail_out = std::uint32_t(rowBytes_ + 1 - filled_);
            const int result = isal_inflate(&inflater_);
            if (result < 0) {
                throw corrupt(result == ISAL_INCORRECT_CHECKSUM ? "a wrong checksum"
                                                                : "bad compressed data");
            }
            const size_t produced = rowBytes_ + 1 - filled_ - inflater_.avail_out;
            filled_ += produced;
            if (filled_ == rowBytes_ + 1) {
                placeRow(current);
            }
            if (inflater_.block_state == ISAL_BLOCK_FINISH) {
                ended_ = true;
                return;
            }
            if (inflater_.avail_in == 0 && produced == 0) {
                return;
            }
        }
    }

    // A whole row inflated at current, its filter byte first: unfiltered, and into place.
    void placeRow(unsigned char* current) {
        if (row_ >= header_.height) {
            throw corrupt(std::to_string(rowBytes_ + 1) + " bytes past the last row");
        }
        if (current[0] > 4) {
            throw corrupt("an unknown row filter");
        }
        unfilter(current[0], current + 1, rows_[(row_ + 1) & 1].data() + 1, rowBytes_, pixelBytes_);
        const size_t first = size_t(row_) * size_t(header_.width) * size_t(header_.channels);
        if (header_.depth == 8) {
            std::memcpy(image_.bytes.data() + first, current + 1, rowBytes_);
        } else {
            std::uint16_t* words = image_.words.data() + first;
            for (size_t i = 0; i < rowBytes_ / 2; ++i) {
                words[i] = std::uint16_t(current[1 + 2 * i] << 8 | current[2 + 2 * i]);
            }
        }
        ++row_;
        filled_ = 0;
        if (listener_.rowsDone && (row_ % bandRows_ == 0 || row_ == header_.height)) {
            listener_.rowsDone(int(row_));
        }
    }

    const ReadOnlyFile& file_;
    const PlainHeader& header_;
    Image& image_;
    const DecodeListener& listener_;
    const std::string& where_;
    const size_t pixelBytes_;
    const size_t rowBytes_;
    const std::uint32_t bandRows_;
    std::vector<unsigned char> rows_[2];
    std::vector<unsigned char> input_;
    inflate_state inflater_;
    std::uint32_t row_ = 0;
    size_t filled_ = 0;  // of the current row, its filter byte included
    bool ended_ = false;
};

}  // namespace

bool decodePlainPng(const std::string& path, long long pixelBudget, Image& image,
                    const DecodeListener& listener) {
    const std::string where = quote(path) + ": ";
    const ReadOnlyFile file(path);
    const std::optional<PlainHeader> header = plainHeader(file);
    if (!header) {
        return false;
    }
    checkPixelBudget(where, header->width, header->height, pixelBudget);
    requireFileCanHold(where, "png", file.size(), header->width, header->height,
                       header->channels * header->depth);
    image.width = int(header->width);
    image.height = int(header->height);
    image.channels = header->channels;
    image.storage = header->depth == 8 ? Image::Storage::Bytes : Image::Storage::Words;
    image.panorama = header->panorama;
    const size_t samples = size_t(header->width) * header->height * size_t(image.channels);
    if (header->depth == 8) {
        resizeOrRefuse(image.bytes, samples, "the image's pixels");
    } else {
        resizeOrRefuse(image.words, samples, "the image's pixels");
    }
    if (listener.pixelsFollow) {
        listener.pixelsFollow(CodeEncoding::Srgb, 1.0f);
    }
    PixelRows(file, *header, image, listener, where).readAll();
    return true;
}

}  // namespace render
