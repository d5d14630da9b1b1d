#include "qr/qr_encoder.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>

#include "qr/qr_matrix.hpp"
#include "qr/qr_segments.hpp"
#include "qr/qr_tables.hpp"
#include "qr/reed_solomon.hpp"

namespace e2e::qr {
namespace detail {
namespace {

// Numeric mode is the densest per input byte, so longer data never fits.
constexpr std::size_t kMaxInputBytes = 7089;

struct Encoded {
    int version = 0;
    std::vector<std::uint8_t> codewords;  // interleaved data then error correction codewords
};

// Splits the data codewords into blocks (the later ones one codeword longer), appends each
// block's error correction codewords, and interleaves column by column.
std::vector<std::uint8_t> interleave_with_ec(const std::vector<std::uint8_t>& data, int version) {
    const int blocks = block_count(version);
    const int ec = ec_codewords_per_block(version);
    const int total = total_codewords(version);
    const int short_blocks = blocks - total % blocks;
    const int short_data = total / blocks - ec;

    std::vector<std::uint8_t> ec_all(static_cast<std::size_t>(blocks) * ec);
    std::vector<int> starts(blocks + 1, 0);
    for (int b = 0; b < blocks; ++b) starts[b + 1] = starts[b] + short_data + (b >= short_blocks ? 1 : 0);
    for (int b = 0; b < blocks; ++b) {
        std::span<const std::uint8_t> block(data.data() + starts[b], starts[b + 1] - starts[b]);
        reed_solomon_remainder(block, std::span<std::uint8_t>(ec_all.data() + b * ec, ec));
    }

    std::vector<std::uint8_t> out;
    out.reserve(total);
    for (int i = 0; i <= short_data; ++i)
        for (int b = 0; b < blocks; ++b)
            if (starts[b] + i < starts[b + 1]) out.push_back(data[starts[b] + i]);
    for (int i = 0; i < ec; ++i)
        for (int b = 0; b < blocks; ++b) out.push_back(ec_all[b * ec + i]);
    return out;
}

// Within one count-width group every version costs the same bits, so the first group whose
// optimal stream fits one of its versions gives the smallest version. No count field can
// overflow: a segment longer than its field allows would alone exceed the group's capacity.
std::optional<Encoded> encode_codewords(ByteView data) {
    if (data.size() > kMaxInputBytes) return std::nullopt;
    static constexpr int kGroupLast[] = {9, 26, 40};
    int first = kMinVersion;
    for (int last : kGroupLast) {
        const Segmentation seg = segment_optimally(data, first);
        for (int v = first; v <= last; ++v) {
            const std::size_t capacity = static_cast<std::size_t>(data_capacity_bits(v));
            if (seg.bits > capacity) continue;
            BitBuffer bits;
            bits.bytes.reserve(capacity / 8);
            write_segments(data, seg.segments, v, bits);
            bits.append(0, static_cast<int>(std::min<std::size_t>(4, capacity - bits.bits)));  // terminator
            bits.append(0, static_cast<int>((8 - bits.bits % 8) % 8));
            for (std::uint32_t pad = 0xEC; bits.bits < capacity; pad ^= 0xEC ^ 0x11) bits.append(pad, 8);
            return Encoded{v, interleave_with_ec(bits.bytes, v)};
        }
        first = last + 1;
    }
    return std::nullopt;
}

// N1 and N3 for one row or column of n modules (0 light, 1 dark), given with four 2s either
// side for the quiet zone: light to the finder-like pattern test (the low bit), a run break to
// the run count. One pass of arithmetic instead of branches, which mispredict often enough on
// random-looking modules to dominate the mask choice.
int line_penalty(const std::uint8_t* padded, int n) {
    int score = 0;
    int run = 1;
    std::uint32_t window = padded[0] & 1u;  // the last 15 modules: 4 before, 1011101, 4 after
    for (int j = 1; j < n + 8; ++j) {
        const int differs = padded[j] != padded[j - 1];
        score += (differs & (run >= 5)) * (run - 2);  // 3 + (run - 5); quiet-zone runs are 4 long
        run = (run & (differs - 1)) + 1;
        window = ((window << 1) | (padded[j] & 1u)) & 0x7FFF;
        const int finder = ((window >> 4) & 0x7F) == 0b1011101;
        const int light_side = ((window >> 11) == 0) | ((window & 0xF) == 0);
        score += 40 * (finder & light_side);
    }
    return score;
}

}  // namespace

int penalty_score(const Symbol& s) {
    const int n = s.size;
    const std::uint8_t* d = s.dark.data();
    int score = 0;
    std::array<std::uint8_t, 177 + 8> row, col;
    row.fill(2);
    col.fill(2);
    for (int i = 0; i < n; ++i) {
        std::copy(d + static_cast<std::size_t>(i) * n, d + static_cast<std::size_t>(i + 1) * n, row.begin() + 4);
        for (int k = 0; k < n; ++k) col[4 + k] = d[static_cast<std::size_t>(k) * n + i];
        score += line_penalty(row.data(), n) + line_penalty(col.data(), n);
    }
    for (int y = 0; y + 1 < n; ++y) {
        const std::uint8_t* a = d + static_cast<std::size_t>(y) * n;
        const std::uint8_t* b = a + n;
        int blocks = 0;
        for (int x = 0; x + 1 < n; ++x) blocks += (a[x] == a[x + 1]) & (a[x] == b[x]) & (a[x] == b[x + 1]);
        score += 3 * blocks;
    }
    long dark = 0;
    for (std::uint8_t v : s.dark) dark += v;
    const long total = static_cast<long>(n) * n;
    score += 10 * static_cast<int>(std::labs(20 * dark - 10 * total) / total);
    return score;
}

namespace {

// forced_mask < 0 picks the mask with the lowest penalty, the lower number on a tie.
std::optional<Symbol> build_symbol(ByteView data, int forced_mask) {
    const auto encoded = encode_codewords(data);
    if (!encoded) return std::nullopt;
    Matrix m = make_function_patterns(encoded->version);
    place_codewords(m, encoded->codewords);

    Symbol best{encoded->version, m.size, 0, {}};
    Symbol candidate = best;
    int best_penalty = INT_MAX;
    for (int k = 0; k < 8; ++k) {
        if (forced_mask >= 0 && k != forced_mask) continue;
        candidate.mask = k;
        apply_mask(m, k, candidate.dark);
        draw_format_bits(candidate.dark, m.size, k);
        const int penalty = forced_mask >= 0 ? 0 : penalty_score(candidate);
        if (penalty < best_penalty) {
            best_penalty = penalty;
            std::swap(best, candidate);
        }
    }
    return best;
}

}  // namespace

std::optional<Symbol> encode_with_mask(ByteView data, int mask) { return build_symbol(data, mask & 7); }

}  // namespace detail

std::optional<Symbol> encode(ByteView data) { return detail::build_symbol(data, -1); }

}  // namespace e2e::qr
