// Per-version constants of QR Model 2 symbols at error correction level L.
#pragma once

#include <cstdint>
#include <span>

namespace e2e::qr::detail {

inline constexpr int kMinVersion = 1;
inline constexpr int kMaxVersion = 40;

constexpr int symbol_size(int version) { return 17 + 4 * version; }

int total_codewords(int version);         // data + error correction codewords
int ec_codewords_per_block(int version);  // level L
int block_count(int version);             // level L
int data_codewords(int version);          // level L
inline int data_capacity_bits(int version) { return 8 * data_codewords(version); }

// Row/column coordinates of alignment pattern centres; empty for version 1.
std::span<const std::uint8_t> alignment_positions(int version);

}  // namespace e2e::qr::detail
