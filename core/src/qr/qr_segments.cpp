/*
 * Splits input bytes into numeric, alphanumeric, byte and Kanji segments and writes them as a QR
 * bit stream. segment_optimally runs a shortest-path dynamic program over byte positions and
 * states. Each state records the last character's mode and, for numeric and alphanumeric, its
 * place in the digit group. Back-pointers then recover the segments. write_segments appends each
 * segment's mode indicator, character count and packed data to an MSB-first BitBuffer. Both
 * functions take a version, because count widths depend on its group.
 */
#include "qr/qr_segments.hpp"

#include "text/utf8.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

namespace e2e::qr::detail {
namespace {

// A character's position here is its alphanumeric value; for example 'A' is 10 and ' ' is 36.
constexpr std::string_view kAlphanumeric = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";

constexpr std::array<std::int8_t, 256> make_alphanumeric_values() {
    // Bytes outside the set stay -1, so is_alphanumeric is a single lookup; lowercase letters are
    // excluded.
    std::array<std::int8_t, 256> values{};
    for (auto& v : values) v = -1;
    for (std::size_t i = 0; i < kAlphanumeric.size(); ++i)
        values[static_cast<std::uint8_t>(kAlphanumeric[i])] = static_cast<std::int8_t>(i);
    return values;
}

constexpr std::array<std::int8_t, 256> kAlphanumericValue = make_alphanumeric_values();

bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }
bool is_alphanumeric(std::uint8_t c) { return kAlphanumericValue[c] >= 0; }

// Dynamic programming states: the mode of the segment that holds the last character, and for
// numeric / alphanumeric its length modulo 3 / 2, which decides what the next character costs.
enum State : std::uint8_t { kN0, kN1, kN2, kA0, kA1, kB, kK, kStart, kStateCount };

Mode mode_of(int state) {
    if (state <= kN2) return Mode::Numeric;
    if (state <= kA1) return Mode::Alphanumeric;
    return state == kB ? Mode::Byte : Mode::Kanji;
}

// Column index into kBits: versions 1-9, 10-26 and 27-40.
int group_of(int version) { return version <= 9 ? 0 : version <= 26 ? 1 : 2; }

}  // namespace

int char_count_bits(Mode mode, int version) {
    // Rows follow Mode order; for example Byte at version 10 takes 16 bits.
    static constexpr std::uint8_t kBits[4][3] = {{10, 12, 14}, {9, 11, 13}, {8, 16, 16}, {8, 10, 12}};
    return kBits[static_cast<int>(mode)][group_of(version)];
}

bool is_kanji_pair(std::uint8_t first, std::uint8_t second) {
    const bool lead = (first >= 0x81 && first <= 0x9F) || (first >= 0xE0 && first <= 0xEB);
    const bool trail = second >= 0x40 && second <= 0xFC && second != 0x7F;
    // A 0xEB lead is only valid with a trail up to 0xBF.
    return lead && trail && !(first == 0xEB && second > 0xBF);
}

Segmentation segment_optimally(ByteView data, int version) {
    const std::size_t n = data.size();
    constexpr std::uint32_t kInf = std::numeric_limits<std::uint32_t>::max();
    // cost[pos * kStateCount + s] is the fewest bits covering the first pos bytes and ending in
    // state s; kInf marks unreachable.
    std::vector<std::uint32_t> cost((n + 1) * kStateCount, kInf);
    // Per entry: previous state in the low bits, and 8 when this character opened a segment.
    std::vector<std::uint8_t> from((n + 1) * kStateCount, 0);
    // Only kStart is reachable at position 0. It matches no continuing branch, so the first
    // character always opens a segment.
    cost[kStart] = 0;

    // Decoders turn Kanji segments into text through Shift JIS, so UTF-8 text put into Kanji
    // mode would come back garbled; only data that is not UTF-8 can be Shift JIS text.
    const bool allow_kanji = !is_utf8(data);

    std::array<std::uint32_t, 4> header{};
    // Four mode-indicator bits plus the count width.
    for (int m = 0; m < 4; ++m) header[m] = 4 + char_count_bits(static_cast<Mode>(m), version);

    // Only a strictly smaller cost replaces a slot, so on ties the earlier relaxed state stays.
    // States are below 8, so prev fits in the low three bits beside the flag.
    auto relax = [&](std::size_t pos, int state, std::uint32_t value, int prev, bool opens) {
        std::uint32_t& slot = cost[pos * kStateCount + state];
        if (value < slot) {
            slot = value;
            from[pos * kStateCount + state] = static_cast<std::uint8_t>(prev | (opens ? 8 : 0));
        }
    };

    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t c = data[i];
        const bool digit = is_digit(c);
        const bool alnum = is_alphanumeric(c);
        const bool kanji = allow_kanji && i + 1 < n && is_kanji_pair(c, data[i + 1]);
        for (int s = 0; s < kStateCount; ++s) {
            const std::uint32_t base = cost[i * kStateCount + s];
            if (base == kInf) continue;
            if (digit) {
                // A 3-digit group costs 10 bits, charged as 4 + 3 + 3, so a group cut short after
                // 1 or 2 digits costs 4 or 7 bits, matching write_segments.
                if (s <= kN2) relax(i + 1, (s + 1) % 3, base + (s == kN0 ? 4 : 3), s, false);
                else relax(i + 1, kN1, base + header[0] + 4, s, true);
            }
            if (alnum) {
                // A pair costs 11 bits, charged as 6 + 5; a lone last character costs 6.
                if (s == kA0 || s == kA1) relax(i + 1, s == kA0 ? kA1 : kA0, base + (s == kA0 ? 6 : 5), s, false);
                else relax(i + 1, kA1, base + header[1] + 6, s, true);
            }
            // Every byte can go in byte mode, so kB is reachable at each position and the final
            // choice always has a finite cost.
            if (s == kB) relax(i + 1, kB, base + 8, s, false);
            else relax(i + 1, kB, base + header[2] + 8, s, true);
            // A Kanji character spans two bytes, so it relaxes position i + 2.
            if (kanji) {
                if (s == kK) relax(i + 2, kK, base + 13, s, false);
                else relax(i + 2, kK, base + header[3] + 13, s, true);
            }
        }
    }

    Segmentation result;
    // Empty input gives no segments and 0 bits.
    if (n == 0) return result;
    int state = kN0;
    // Takes the cheapest final state; ties go to the lowest index.
    for (int s = kN1; s < kStart; ++s)
        if (cost[n * kStateCount + s] < cost[n * kStateCount + state]) state = s;
    result.bits = cost[n * kStateCount + state];

    std::size_t pos = n;
    std::size_t end = n;
    while (pos > 0) {
        const std::uint8_t entry = from[pos * kStateCount + state];
        // Kanji edges span two bytes, so the walk steps back by two.
        const std::size_t step = state == kK ? 2 : 1;
        // An opening edge closes the segment that runs from pos - step up to the start of the
        // later segment.
        if (entry & 8) {
            result.segments.push_back({mode_of(state), pos - step, end - (pos - step)});
            end = pos - step;
        }
        pos -= step;
        state = entry & 7;
    }
    // Segments were collected last to first.
    std::reverse(result.segments.begin(), result.segments.end());
    return result;
}

void BitBuffer::append(std::uint32_t value, int count) {
    // Takes the low count bits of value, MSB first, starting a fresh zero byte at each multiple of
    // 8. For example append(5, 3) on an empty buffer gives 0b10100000 with bits = 3.
    for (int i = count - 1; i >= 0; --i) {
        if (bits % 8 == 0) bytes.push_back(0);
        bytes.back() |= static_cast<std::uint8_t>(((value >> i) & 1u) << (7 - bits % 8));
        ++bits;
    }
}

void write_segments(ByteView data, const std::vector<Segment>& segments, int version, BitBuffer& out) {
    static constexpr std::uint8_t kIndicator[4] = {0b0001, 0b0010, 0b0100, 0b1000};
    for (const Segment& seg : segments) {
        const auto chars = data.subspan(seg.begin, seg.length);
        // The count is in characters, so Kanji uses half its byte length.
        const std::size_t count = seg.mode == Mode::Kanji ? seg.length / 2 : seg.length;
        out.append(kIndicator[static_cast<int>(seg.mode)], 4);
        out.append(static_cast<std::uint32_t>(count), char_count_bits(seg.mode, version));
        switch (seg.mode) {
            case Mode::Numeric:
                // For example "12345" writes 123 in 10 bits, then 45 in 7 bits.
                for (std::size_t i = 0; i < chars.size(); i += 3) {
                    const std::size_t len = std::min<std::size_t>(3, chars.size() - i);
                    std::uint32_t v = 0;
                    for (std::size_t j = 0; j < len; ++j) v = v * 10 + (chars[i + j] - '0');
                    out.append(v, static_cast<int>(3 * len + 1));  // 4, 7 or 10 bits
                }
                break;
            case Mode::Alphanumeric:
                for (std::size_t i = 0; i < chars.size(); i += 2) {
                    if (i + 1 < chars.size())
                        out.append(kAlphanumericValue[chars[i]] * 45u + kAlphanumericValue[chars[i + 1]], 11);
                    else
                        out.append(static_cast<std::uint32_t>(kAlphanumericValue[chars[i]]), 6);
                }
                break;
            case Mode::Byte:
                for (std::uint8_t b : chars) out.append(b, 8);
                break;
            case Mode::Kanji:
                for (std::size_t i = 0; i + 1 < chars.size(); i += 2) {
                    std::uint32_t w = (static_cast<std::uint32_t>(chars[i]) << 8) | chars[i + 1];
                    // For example 0x935F minus 0x8140 is 0x121F, which becomes 0x12 * 0xC0 + 0x1F
                    // = 3487 and fits in 13 bits.
                    w -= w <= 0x9FFC ? 0x8140 : 0xC140;
                    out.append((w >> 8) * 0xC0 + (w & 0xFF), 13);
                }
                break;
        }
    }
}

}  // namespace e2e::qr::detail
