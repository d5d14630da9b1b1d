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

struct Utf8Fault;

// check_utf8 over bytes that come in pieces cut anywhere: finish throws what check_utf8 would for
// all of them together (the first fault, indexed from the first byte), or nothing.
class Utf8Checker {
public:
    void update(ByteView bytes);
    void finish() const;

private:
    void record(const Utf8Fault& fault, std::uint64_t base) noexcept;
    void carry(ByteView tail, std::uint64_t start) noexcept;

    std::uint64_t offset_ = 0;          // bytes given so far
    std::uint8_t carried_[3] = {};      // a sequence cut at the end of the last piece
    std::size_t carried_size_ = 0;
    std::uint64_t carried_start_ = 0;
    bool fault_ = false;
    bool fault_incomplete_ = false;
    std::size_t fault_prefix_ = 0;
    std::uint64_t fault_index_ = 0;
};

}  // namespace e2e
