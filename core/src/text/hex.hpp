// Hexadecimal text: strict lowercase writing, lenient reading.
#pragma once

#include <string>
#include <string_view>

#include "../bytes.hpp"

namespace e2e {

// Two lowercase digits per byte, most significant first. No table lookups, so it is safe on secrets.
std::string encode_hex(ByteView bytes);
void encode_hex_into(ByteView bytes, char* out) noexcept;  // writes 2 * bytes.size() chars

// Strips every leading "\x", cuts the rest into two-character chunks (the last may be one character),
// keeps the byte of each chunk that reads as base-16 of at most one byte ("+" and one digit counts)
// and skips the others without moving later chunk boundaries. Never fails.
Bytes decode_hex(std::string_view text);

// decode_hex over a text that comes in pieces cut anywhere: the bytes of all pieces together are
// decode_hex's of the whole text. update writes at most text.size() / 2 + 1 bytes, finish at most 1.
class HexDecoder {
public:
    std::size_t update(std::string_view text, std::uint8_t* out);
    std::size_t finish(std::uint8_t* out) noexcept;

private:
    char pending_[2] = {};  // a chunk's first character, cut from its second
    std::size_t pending_size_ = 0;
};

}  // namespace e2e
