// UTF-8 validation with the error texts the callers expect.
#pragma once

#include <string_view>

#include "../bytes.hpp"

namespace e2e {

// Throws CoreError "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}" where the bytes are not UTF-8.
// n is the length of the longest valid prefix of the bad sequence (at least 1).
void check_utf8(ByteView bytes);

bool is_utf8(ByteView bytes) noexcept;

}  // namespace e2e
