/*
 * Builds the module grid of a QR symbol in stages. make_function_patterns draws finders, timing,
 * alignment and version bits, and reserves the format area. place_codewords then fills every
 * unreserved module in a zigzag. apply_mask copies the grid and flips unreserved modules by a
 * pattern, and draw_format_bits writes the chosen mask's format bits into that copy. The reserved
 * vector, set by every set call, keeps placement and masking off function modules, so
 * make_function_patterns must run first.
 */
#include "qr/qr_matrix.hpp"

#include <cstdlib>

#include "qr/qr_tables.hpp"

namespace e2e::qr::detail {
namespace {

// Writes one module and marks it reserved, so placement and masking later skip it. Callers keep x
// and y inside the symbol.
void set(Matrix& m, int x, int y, bool dark) {
    const std::size_t i = static_cast<std::size_t>(y) * m.size + x;
    m.dark[i] = dark ? 1 : 0;
    m.reserved[i] = 1;
}

// A 7x7 finder centred at (cx, cy) with its light separator ring, clipped to the symbol.
void draw_finder(Matrix& m, int cx, int cy) {
    // A 9x9 square around the centre. The ring distance d = max(|dx|, |dy|) picks the colour: 0
    // and 1 are dark (the 3x3 core), 2 is light, 3 is dark, and 4 is the light separator.
    for (int dy = -4; dy <= 4; ++dy) {
        for (int dx = -4; dx <= 4; ++dx) {
            const int x = cx + dx, y = cy + dy;
            // Finders sit at corners, so part of the separator ring falls off the grid; for
            // example centre (3, 3) with dx = -4 gives x = -1.
            if (x < 0 || y < 0 || x >= m.size || y >= m.size) continue;
            const int d = std::max(std::abs(dx), std::abs(dy));
            set(m, x, y, d != 2 && d != 4);
        }
    }
}

// A 5x5 pattern with a dark centre, a light ring at distance 1 and a dark border at distance 2.
void draw_alignment(Matrix& m, int cx, int cy) {
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) set(m, cx + dx, cy + dy, std::max(std::abs(dx), std::abs(dy)) != 1);
}

// Flips out[i] only where the module is unreserved and pattern(row, col) holds. Row and column
// order matters because masks such as 1 (rows) and 2 (columns) are not symmetric.
template <typename Pattern>
void xor_pattern(const Matrix& m, std::vector<std::uint8_t>& out, Pattern pattern) {
    for (int row = 0; row < m.size; ++row) {
        for (int col = 0; col < m.size; ++col) {
            const std::size_t i = static_cast<std::size_t>(row) * m.size + col;
            out[i] ^= static_cast<std::uint8_t>(!m.reserved[i] && pattern(row, col));
        }
    }
}

// Remainder of value (already shifted up by the generator's degree) modulo the generator.
std::uint32_t bch_remainder(std::uint32_t value, std::uint32_t generator, int degree, int top_bit) {
    // Polynomial long division over GF(2). Each set bit at or above degree XORs in the generator
    // aligned under it, which leaves only the low `degree` bits.
    for (int bit = top_bit; bit >= degree; --bit)
        if ((value >> bit) & 1u) value ^= generator << (bit - degree);
    return value;
}

}  // namespace

std::uint32_t format_bits(int mask) {
    // Two level bits followed by the 3-bit mask; for example mask 5 gives 0b01101 = 13.
    const std::uint32_t data = (0b01u << 3) | static_cast<std::uint32_t>(mask);  // 01 = level L
    // Data in bits 14..10 and the 10-bit remainder below it, before the final XOR.
    return ((data << 10) | bch_remainder(data << 10, 0x537, 10, 14)) ^ 0x5412;
}

std::uint32_t version_bits(int version) {
    const std::uint32_t data = static_cast<std::uint32_t>(version);
    // Six version bits above a 12-bit remainder; for example version 7 divides 7 << 12 = 28672.
    return (data << 12) | bch_remainder(data << 12, 0x1F25, 12, 17);
}

Matrix make_function_patterns(int version) {
    Matrix m;
    // For example version 1 gives 21.
    m.size = symbol_size(version);
    const std::size_t cells = static_cast<std::size_t>(m.size) * m.size;
    m.dark.assign(cells, 0);
    m.reserved.assign(cells, 0);
    const int last = m.size - 1;

    // Timing lines run the full row and column 6, dark on even indices. The finders drawn next
    // overwrite the parts under them, so this order matters.
    for (int i = 0; i < m.size; ++i) {
        set(m, 6, i, i % 2 == 0);
        set(m, i, 6, i % 2 == 0);
    }
    draw_finder(m, 3, 3);
    draw_finder(m, last - 3, 3);
    draw_finder(m, 3, last - 3);

    const auto centres = alignment_positions(version);
    const std::size_t n = centres.size();
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            // Skips the three corner centres that overlap finders; for example version 2 ({6, 18})
            // draws only (18, 18).
            const bool under_finder = (i == 0 && j == 0) || (i == 0 && j == n - 1) || (i == n - 1 && j == 0);
            if (!under_finder) draw_alignment(m, centres[j], centres[i]);
        }
    }

    // Format information area (both copies); drawn per mask later.
    for (int i = 0; i <= 8; ++i) {
        // Index 6 is the timing module and keeps its colour.
        if (i != 6) {
            set(m, 8, i, false);
            set(m, i, 8, false);
        }
    }
    // Eight modules of row 8 next to the top-right finder and of column 8 next to the bottom-left
    // one. The second set reaches y = size - 8.
    for (int i = 0; i < 8; ++i) {
        set(m, last - i, 8, false);
        set(m, 8, last - i, false);
    }
    set(m, 8, m.size - 8, true);  // dark module

    if (version >= 7) {
        const std::uint32_t bits = version_bits(version);
        for (int i = 0; i < 18; ++i) {
            const bool bit = (bits >> i) & 1u;
            // A 6x3 block: a runs over size - 11 .. size - 9 and b over 0..5. For example i = 4
            // gives a = size - 10 and b = 1.
            const int a = m.size - 11 + i % 3, b = i / 3;
            set(m, a, b, bit);  // top right
            set(m, b, a, bit);  // bottom left
        }
    }
    return m;
}

void place_codewords(Matrix& m, std::span<const std::uint8_t> codewords) {
    const std::size_t total_bits = codewords.size() * 8;
    std::size_t bit = 0;
    bool upward = true;
    // Column pairs go from right to left, and the direction flips after each pair. For example
    // size 21 uses right = 20, 18, ..., 8, then 5, 3, 1.
    for (int right = m.size - 1; right >= 1; right -= 2) {
        if (right == 6) right = 5;  // the vertical timing pattern takes a whole column
        for (int step = 0; step < m.size; ++step) {
            const int y = upward ? m.size - 1 - step : step;
            for (int x = right; x >= right - 1; --x) {
                const std::size_t i = static_cast<std::size_t>(y) * m.size + x;
                // Once the bits run out, the remaining free modules keep their initial 0 (light).
                if (m.reserved[i] || bit >= total_bits) continue;
                // Bits go MSB first within each codeword.
                m.dark[i] = (codewords[bit / 8] >> (7 - bit % 8)) & 1u;
                ++bit;
            }
        }
        upward = !upward;
    }
}

void apply_mask(const Matrix& m, int mask, std::vector<std::uint8_t>& out) {
    // Any mask outside 0..6 falls to the default pattern.
    out = m.dark;
    // One loop per pattern, so the condition inlines instead of switching per module.
    switch (mask) {
        case 0: xor_pattern(m, out, [](int r, int c) { return (r + c) % 2 == 0; }); break;
        case 1: xor_pattern(m, out, [](int r, int) { return r % 2 == 0; }); break;
        case 2: xor_pattern(m, out, [](int, int c) { return c % 3 == 0; }); break;
        case 3: xor_pattern(m, out, [](int r, int c) { return (r + c) % 3 == 0; }); break;
        case 4: xor_pattern(m, out, [](int r, int c) { return (r / 2 + c / 3) % 2 == 0; }); break;
        case 5: xor_pattern(m, out, [](int r, int c) { return (r * c) % 2 + (r * c) % 3 == 0; }); break;
        case 6: xor_pattern(m, out, [](int r, int c) { return ((r * c) % 2 + (r * c) % 3) % 2 == 0; }); break;
        default: xor_pattern(m, out, [](int r, int c) { return ((r + c) % 2 + (r * c) % 3) % 2 == 0; }); break;
    }
}

void draw_format_bits(std::vector<std::uint8_t>& dark, int size, int mask) {
    // Writes into the masked copy only; bit i of the format word goes to each listed position.
    const std::uint32_t bits = format_bits(mask);
    auto put = [&](int x, int y, int i) { dark[static_cast<std::size_t>(y) * size + x] = (bits >> i) & 1u; };
    // Around the top-left finder.
    for (int i = 0; i <= 5; ++i) put(8, i, i);
    // Skips (8, 6), which is timing.
    put(8, 7, 6);
    put(8, 8, 7);
    put(7, 8, 8);
    // Column 6 is skipped here too: i = 9 gives x = 5 and i = 14 gives x = 0.
    for (int i = 9; i < 15; ++i) put(14 - i, 8, i);
    // Split between the top-right and bottom-left finders.
    for (int i = 0; i < 8; ++i) put(size - 1 - i, 8, i);
    // Starts at size - 7, so the dark module at size - 8 is left intact.
    for (int i = 8; i < 15; ++i) put(8, size - 15 + i, i);
}

}  // namespace e2e::qr::detail
