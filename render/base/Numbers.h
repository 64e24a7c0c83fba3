// The constants and the one bit cast the renderer's arithmetic shares.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace render {

constexpr double pi = 3.14159265358979323846;
constexpr double twoPi = 2.0 * pi;

// The bits of from as a To of the same size (std::bit_cast, before C++20).
template <class To, class From>
To bitCast(const From& from) {
    static_assert(sizeof(To) == sizeof(From) && std::is_trivially_copyable_v<From> &&
                  std::is_trivially_copyable_v<To>);
    To to;
    std::memcpy(&to, &from, sizeof to);
    return to;
}

// The 32-bit number stored most significant byte first at at, as file formats store theirs.
inline std::uint32_t bigEndian(const unsigned char* at) {
    return std::uint32_t(at[0]) << 24 | std::uint32_t(at[1]) << 16 | std::uint32_t(at[2]) << 8 |
           std::uint32_t(at[3]);
}

}  // namespace render
