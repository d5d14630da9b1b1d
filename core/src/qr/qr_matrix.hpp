// The module grid of a QR symbol: function patterns, codeword placement, masks and format bits.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace e2e::qr::detail {

struct Matrix {
    int size = 0;
    std::vector<std::uint8_t> dark;      // row-major, 1 = dark
    std::vector<std::uint8_t> reserved;  // 1 = function pattern or format/version area
};

// Finders, separators, timing, alignment patterns, dark module and version information, with
// the format information area reserved but left light.
Matrix make_function_patterns(int version);

// Fills the non-reserved modules with the codewords' bits in the two-column zigzag from the
// bottom-right corner; remainder modules stay light.
void place_codewords(Matrix& matrix, std::span<const std::uint8_t> codewords);

// out = matrix.dark with mask pattern `mask` (0-7) applied to the data modules.
void apply_mask(const Matrix& matrix, int mask, std::vector<std::uint8_t>& out);

// 15-bit format information for level L and `mask`: BCH(15,5), XORed with 0x5412.
std::uint32_t format_bits(int mask);

// 18-bit version information: BCH(18,6).
std::uint32_t version_bits(int version);

void draw_format_bits(std::vector<std::uint8_t>& dark, int size, int mask);

}  // namespace e2e::qr::detail
