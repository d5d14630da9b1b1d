// Splitting data into numeric / alphanumeric / byte / Kanji segments and writing the bit stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../bytes.hpp"

namespace e2e::qr::detail {

enum class Mode : std::uint8_t { Numeric, Alphanumeric, Byte, Kanji };

struct Segment {
    Mode mode;
    std::size_t begin;   // byte offset into the data
    std::size_t length;  // in bytes (two per Kanji character)
};

// Character count indicator width of a mode for a version (groups 1-9, 10-26, 27-40).
int char_count_bits(Mode mode, int version);

// True when data[i], data[i + 1] is a Shift JIS double-byte character that Kanji mode holds.
bool is_kanji_pair(std::uint8_t first, std::uint8_t second);

struct Segmentation {
    std::vector<Segment> segments;
    std::size_t bits = 0;  // mode indicators, counts and data, without terminator
};

// A segmentation with the fewest bits for the versions sharing `version`'s count widths.
Segmentation segment_optimally(ByteView data, int version);

// MSB-first bit buffer.
struct BitBuffer {
    std::vector<std::uint8_t> bytes;
    std::size_t bits = 0;
    void append(std::uint32_t value, int count);
};

void write_segments(ByteView data, const std::vector<Segment>& segments, int version, BitBuffer& out);

}  // namespace e2e::qr::detail
