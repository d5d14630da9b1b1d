// Loading and storing 32-bit words in a fixed byte order, whatever the machine's.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace e2e {

// Reads four bytes as a little-endian word, using memcpy to avoid unaligned access. On a
// big-endian host the swap reverses the bytes, so 01 02 03 04 gives 0x04030201 on any machine.
inline std::uint32_t load32_le(const std::uint8_t* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) {
        v = (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
    }
    return v;
}

// Swaps the bytes first on a big-endian host, so the bytes in memory always end up least
// significant first.
inline void store32_le(std::uint8_t* p, std::uint32_t v) noexcept {
    if constexpr (std::endian::native == std::endian::big) {
        v = (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
    }
    std::memcpy(p, &v, 4);
}

// Built with shifts, so no host check is needed: bytes 01 02 03 04 give 0x01020304.
inline std::uint32_t load_be32(const std::uint8_t* p) noexcept {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

inline void store_be32(std::uint8_t* p, std::uint32_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace e2e
