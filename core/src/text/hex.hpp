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

}  // namespace e2e
