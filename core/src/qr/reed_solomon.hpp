// Reed-Solomon error correction codewords over GF(256) with the QR field polynomial 0x11D.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace e2e::qr::detail {

inline constexpr int kMaxEcCodewords = 30;

std::uint8_t gf_multiply(std::uint8_t a, std::uint8_t b);

// Writes the ec.size() (at most kMaxEcCodewords) error correction codewords of one block: the
// remainder of data(x) * x^n divided by the generator (x - a^0)(x - a^1)...(x - a^(n-1)).
void reed_solomon_remainder(std::span<const std::uint8_t> data, std::span<std::uint8_t> ec);

}  // namespace e2e::qr::detail
