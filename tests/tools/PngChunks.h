// PNG chunks written by hand, for test files no encoder would write.
#pragma once

#include <cstdint>
#include <string>

namespace corvala_test {

inline std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t crc = 0xffffffffu;
    for (const char c : bytes) {
        crc ^= static_cast<unsigned char>(c);
        for (int k = 0; k < 8; ++k) {
            crc = (crc & 1) != 0 ? 0xedb88320u ^ (crc >> 1) : crc >> 1;
        }
    }
    return ~crc;
}

inline std::string bigEndian(std::uint32_t value) {
    return {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
}

// A whole chunk: its length, its type and data ("IDAT..."), and their checksum.
inline std::string pngChunk(const std::string& typeAndData) {
    return bigEndian(std::uint32_t(typeAndData.size() - 4)) + typeAndData +
           bigEndian(crc32(typeAndData));
}

// A PNG placed at (x, y) on its page: an oFFs chunk after the header of png.
inline std::string pngPlacedAt(const std::string& png, std::int32_t x, std::int32_t y) {
    const size_t afterHeader = 8 + 8 + 13 + 4;
    return png.substr(0, afterHeader) +
           pngChunk("oFFs" + bigEndian(std::uint32_t(x)) + bigEndian(std::uint32_t(y)) +
                    std::string(1, '\0')) +
           png.substr(afterHeader);
}

}  // namespace corvala_test
