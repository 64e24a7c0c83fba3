#include "render/image/PngReader.h"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "render/base/Pixels.h"
#include "render/base/SafeFiles.h"

namespace render {
namespace {

std::uint32_t bigEndian(const unsigned char* at) {
    return std::uint32_t(at[0]) << 24 | std::uint32_t(at[1]) << 16 | std::uint32_t(at[2]) << 8 |
           std::uint32_t(at[3]);
}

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
// a value it may have, and its checksum.
bool soundColourChunk(const ReadOnlyFile& file, const unsigned char* header, std::uint64_t offset,
                      std::uint32_t length) {
    unsigned char data[4 + 4 + 4];  // type, data, checksum
    if (bigEndian(header) != length || !file.readAt(data, 4 + length + 4, offset + 4) ||
        crc32(0, data, 4 + length) != bigEndian(data + 4 + length)) {
        return false;
    }
    return length == 1 ? data[4] <= 3 : bigEndian(data + 4) != 0;  // an intent; a gamma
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

bool decodePlainPng(const std::string& path, long long pixelBudget, Image& image,
                    const DecodeListener& listener) {
    const std::string where = quote(path) + ": ";
    const ReadOnlyFile file(path);
    const auto corrupt = [&](const std::string& why) {
        return RenderError(where + "corrupt image (" + why + ")");
    };

    // The header, and the chunks before the pixels: any that this reader does not take sends
    // the file to the image library, which reads what it says.
    unsigned char head[8 + 8 + 13 + 4];
    if (!file.readAt(head, sizeof head, 0) || !isType(head + 12, "IHDR") ||
        bigEndian(head + 8) != 13) {
        return false;
    }
    const std::uint32_t width = bigEndian(head + 16), height = bigEndian(head + 20);
    const int depth = head[24], colourType = head[25];
    if ((depth != 8 && depth != 16) || (colourType != 2 && colourType != 6) || head[26] != 0 ||
        head[27] != 0 || head[28] != 0 || width < 2 || height < 1 || width > 0x7fffffffu ||
        height > 0x7fffffffu || crc32(0, head + 12, 17) != bigEndian(head + 29)) {
        return false;
    }
    std::uint64_t at = sizeof head;
    bool standardRgb = false, gamma = false;
    for (int chunks = 0;; ++chunks) {
        if (chunks > 1000) {
            return false;  // more than any encoder writes; the library reads what it makes of it
        }
        unsigned char chunk[8];
        if (!file.readAt(chunk, sizeof chunk, at)) {
            return false;
        }
        const unsigned char* type = chunk + 4;
        if (isType(type, "IDAT")) {
            break;
        }
        // A colour chunk counts only when it is sound, as the PNG library reads it: one that
        // fails its checksum, length or value is dropped there, and so here.
        if (isType(type, "gAMA")) {
            gamma = gamma || soundColourChunk(file, chunk, at, 4);
        } else if (isType(type, "sRGB")) {
            standardRgb = standardRgb || soundColourChunk(file, chunk, at, 1);
        } else if (!harmless(file, type, bigEndian(chunk), at + 8)) {
            return false;
        }
        at += 12 + std::uint64_t(bigEndian(chunk));
    }
    if (gamma && !standardRgb) {
        return false;  // a gamma of its own
    }

    checkPixelBudget(where, width, height, pixelBudget);
    const int channels = colourType == 6 ? 4 : 3;
    requireFileCanHold(where, "png", file.size(), width, height, channels * depth);
    image.width = int(width);
    image.height = int(height);
    image.channels = channels;
    image.storage = depth == 8 ? Image::Storage::Bytes : Image::Storage::Words;
    const size_t samples = size_t(width) * height * size_t(image.channels);
    if (depth == 8) {
        resizeOrRefuse(image.bytes, samples, "the image's pixels");
    } else {
        resizeOrRefuse(image.words, samples, "the image's pixels");
    }
    if (listener.pixelsFollow) {
        listener.pixelsFollow(CodeEncoding::Srgb, 1.0f);
    }

    // The IDAT chunks, in blocks, through the inflater; rows as they come out, unfiltered
    // against the row above, into place.
    const size_t pixelBytes = size_t(image.channels) * size_t(depth / 8);
    const size_t rowBytes = size_t(width) * pixelBytes;
    std::vector<unsigned char> rows[2];
    for (std::vector<unsigned char>& row : rows) {
        resizeOrRefuse(row, rowBytes + 1, "a row of the image");  // (zeros above the first)
    }
    std::vector<unsigned char> input;
    resizeOrRefuse(input, size_t(1) << 20, "the compressed pixels");
    inflate_state inflater;
    isal_inflate_init(&inflater);
    inflater.crc_flag = ISAL_ZLIB;
    std::uint32_t row = 0;
    size_t filled = 0;  // of the current row, its filter byte included
    const std::uint32_t bandRows =
        std::max<std::uint32_t>(1, std::uint32_t((size_t(4) << 20) / rowBytes));
    bool ended = false;
    while (!ended) {
        unsigned char chunk[8];
        if (!file.readAt(chunk, sizeof chunk, at)) {
            throw corrupt("the file ends inside its pixels");
        }
        if (!isType(chunk + 4, "IDAT")) {
            throw corrupt(row == height && filled == 0 ? "no checksum after the last row"
                                                       : rowsShort(row, height));
        }
        std::uint64_t left = bigEndian(chunk);
        if (left > 0x7fffffffu) {
            throw corrupt("a chunk longer than PNG allows");
        }
        std::uint32_t crc = std::uint32_t(crc32(0, chunk + 4, 4));
        std::uint64_t offset = at + 8;
        while (left > 0) {
            const size_t take = size_t(std::min<std::uint64_t>(left, input.size()));
            if (!file.readAt(input.data(), take, offset)) {
                throw corrupt("the file ends inside its pixels");
            }
            crc = std::uint32_t(crc32(crc, input.data(), uInt(take)));
            offset += take;
            left -= take;
            inflater.next_in = input.data();
            inflater.avail_in = std::uint32_t(take);
            // Until this block is used up and the inflater has nothing more to give from it
            // (it may hold back output of its own).
            for (;;) {
                unsigned char* current = rows[row & 1].data();
                inflater.next_out = current + filled;
                inflater.avail_out = std::uint32_t(rowBytes + 1 - filled);
                const int result = isal_inflate(&inflater);
                if (result < 0) {
                    throw corrupt(result == ISAL_INCORRECT_CHECKSUM ? "a wrong checksum"
                                                                    : "bad compressed data");
                }
                const size_t produced = rowBytes + 1 - filled - inflater.avail_out;
                filled += produced;
                if (filled == rowBytes + 1) {
                    if (row >= height) {
                        throw corrupt(std::to_string(rowBytes + 1) + " bytes past the last row");
                    }
                    if (current[0] > 4) {
                        throw corrupt("an unknown row filter");
                    }
                    unfilter(current[0], current + 1, rows[(row + 1) & 1].data() + 1, rowBytes,
                             pixelBytes);
                    const size_t first = size_t(row) * size_t(width) * size_t(image.channels);
                    if (depth == 8) {
                        std::memcpy(image.bytes.data() + first, current + 1, rowBytes);
                    } else {
                        std::uint16_t* words = image.words.data() + first;
                        for (size_t i = 0; i < rowBytes / 2; ++i) {
                            words[i] = std::uint16_t(current[1 + 2 * i] << 8 | current[2 + 2 * i]);
                        }
                    }
                    ++row;
                    filled = 0;
                    if (listener.rowsDone && (row % bandRows == 0 || row == height)) {
                        listener.rowsDone(int(row));
                    }
                }
                if (inflater.block_state == ISAL_BLOCK_FINISH) {
                    ended = true;
                    break;
                }
                if (inflater.avail_in == 0 && produced == 0) {
                    break;
                }
            }
            if (ended && (inflater.avail_in > 0 || left > 0)) {
                // Data after the stream's end is not part of the image.
                break;
            }
        }
        if (left == 0) {
            unsigned char stored[4];
            if (!file.readAt(stored, sizeof stored, offset) || bigEndian(stored) != crc) {
                throw corrupt("a chunk's checksum does not match");
            }
        }
        at = offset + left + 4;
    }
    if (row == height && filled != 0) {
        throw corrupt(std::to_string(filled) + " byte" + (filled == 1 ? "" : "s") +
                      " past the last row");
    }
    if (row != height) {
        throw corrupt(rowsShort(row, height));
    }
    return true;
}

}  // namespace render
