#include "qr/qr_tables.hpp"

#include <array>

namespace e2e::qr::detail {
namespace {

// Indexed by version; entry 0 unused.
constexpr std::array<std::uint8_t, 41> kEcPerBlockL = {
    0,  7,  10, 15, 20, 26, 18, 20, 24, 30, 18, 20, 24, 26, 30, 22, 24, 28, 30, 28, 28,
    28, 28, 30, 30, 26, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30};
constexpr std::array<std::uint8_t, 41> kBlocksL = {
    0, 1,  1,  1,  1,  1,  2,  2,  2,  2,  4,  4,  4,  4,  4,  6,  6,  6,  6,  7, 8,
    8, 9,  9,  10, 12, 12, 12, 13, 14, 15, 16, 17, 18, 19, 19, 20, 21, 22, 24, 25};

// Up to seven centres per version, zero-terminated.
constexpr std::uint8_t kAlign[41][8] = {
    {},
    {},
    {6, 18},
    {6, 22},
    {6, 26},
    {6, 30},
    {6, 34},
    {6, 22, 38},
    {6, 24, 42},
    {6, 26, 46},
    {6, 28, 50},
    {6, 30, 54},
    {6, 32, 58},
    {6, 34, 62},
    {6, 26, 46, 66},
    {6, 26, 48, 70},
    {6, 26, 50, 74},
    {6, 30, 54, 78},
    {6, 30, 56, 82},
    {6, 30, 58, 86},
    {6, 34, 62, 90},
    {6, 28, 50, 72, 94},
    {6, 26, 50, 74, 98},
    {6, 30, 54, 78, 102},
    {6, 28, 54, 80, 106},
    {6, 32, 58, 84, 110},
    {6, 30, 58, 86, 114},
    {6, 34, 62, 90, 118},
    {6, 26, 50, 74, 98, 122},
    {6, 30, 54, 78, 102, 126},
    {6, 26, 52, 78, 104, 130},
    {6, 30, 56, 82, 108, 134},
    {6, 34, 60, 86, 112, 138},
    {6, 30, 58, 86, 114, 142},
    {6, 34, 62, 90, 118, 146},
    {6, 30, 54, 78, 102, 126, 150},
    {6, 24, 50, 76, 102, 128, 154},
    {6, 28, 54, 80, 106, 132, 158},
    {6, 32, 58, 84, 110, 136, 162},
    {6, 26, 54, 82, 110, 138, 166},
    {6, 30, 58, 86, 114, 142, 170},
};

}  // namespace

int total_codewords(int version) {
    // Modules left after the function patterns, eight to a codeword; the rest are remainder bits.
    const int size = symbol_size(version);
    int modules = size * size;
    modules -= 3 * 64;                      // finders with separators
    modules -= 2 * (size - 16);             // timing patterns
    modules -= 2 * 15 + 1;                  // both copies of the format information, dark module
    if (version >= 2) {
        const int n = version / 7 + 2;      // alignment centres per row
        const int count = n * n - 3;        // those under the finders are left out
        modules -= 25 * count;
        modules += 2 * 5 * (n - 2);         // overlaps with the timing patterns
    }
    if (version >= 7) modules -= 2 * 18;    // version information
    return modules / 8;
}

int ec_codewords_per_block(int version) { return kEcPerBlockL[version]; }

int block_count(int version) { return kBlocksL[version]; }

int data_codewords(int version) {
    return total_codewords(version) - block_count(version) * ec_codewords_per_block(version);
}

std::span<const std::uint8_t> alignment_positions(int version) {
    const std::uint8_t* row = kAlign[version];
    std::size_t n = 0;
    while (n < 8 && row[n] != 0) ++n;
    return {row, n};
}

}  // namespace e2e::qr::detail
