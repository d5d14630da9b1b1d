// QR code symbols (ISO/IEC 18004 Model 2, versions 1–40) at error correction level L.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "../bytes.hpp"

namespace e2e::qr {

struct Symbol {
    int version = 0;
    int size = 0;                      // modules per side, 17 + 4 * version
    int mask = 0;                      // mask pattern 0-7
    std::vector<std::uint8_t> dark;    // size * size, row-major, 1 = dark
    bool at(int x, int y) const { return dark[static_cast<std::size_t>(y) * size + x] != 0; }
};

// Segments the data into numeric / alphanumeric / byte / Kanji modes for a short bit stream
// (Kanji mode takes byte pairs that are Shift JIS double-byte characters as they stand in the
// data), picks the smallest version that holds it, and the mask with the lowest penalty.
// nullopt when the data does not fit version 40-L.
std::optional<Symbol> encode(ByteView data);

namespace detail {

// The symbol encode() would give, but with the mask pattern forced to `mask` (0-7).
std::optional<Symbol> encode_with_mask(ByteView data, int mask);

// Penalty score of a finished symbol: runs of five or more (N1 = 3), 2x2 blocks (N2 = 3),
// 1:1:3:1:1 finder-like patterns beside four light modules (N3 = 40; the area outside the
// symbol counts as light), and the dark share's distance from 50% (N4 = 10 per 5%).
int penalty_score(const Symbol& symbol);

}  // namespace detail
}  // namespace e2e::qr
