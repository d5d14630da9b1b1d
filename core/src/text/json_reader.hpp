// A small JSON tokenizer shared by the pin payload and point-list readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "text/json_writer.hpp"

namespace e2e::json {





// Numbers keep their written kind because messages about unexpected values name it.
enum class NumberKind { unsigned_integer, negative_integer, floating };

struct Number {
    NumberKind kind = NumberKind::floating;
    std::uint64_t magnitude = 0;  // for the integer kinds
    double value = 0;
};

// Reads forward through UTF-8 JSON text. Failures are recorded, not thrown, so the point-list
// reader can give up cheaply; the first failure sticks until clear_failure().
class Reader {
public:
    // Containers open at once, counting the outermost; deeper input fails instead of being followed.
    static constexpr int max_depth = 128;

    explicit Reader(std::string_view text) noexcept : text_(text) {}

    int peek() const noexcept { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
    void discard() noexcept { ++pos_; }
    int next() noexcept { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_++]) : -1; }
    // Skips space, tab, LF and CR; returns the next byte without consuming it, or -1 at the end.
    int skip_whitespace() noexcept;
    std::size_t offset() const noexcept { return pos_; }

    // Each returns false. fail() blames the last byte consumed, fail_peek() the byte looked at.
    bool fail(std::string message);
    bool fail_peek(std::string message);

    // Expects the rest of a literal whose first byte was consumed.
    bool parse_ident(std::string_view rest);
    // The opening quote is consumed; out == nullptr only checks the string.
    bool parse_string(std::string* out);
    // At '-' or a digit. With convert == false the number is only checked, so size is no error.
    bool parse_number(Number& out, bool convert = true);
    // Any value; open_containers counts the containers around it (for the depth bound).
    bool skip_value(int open_containers);

    bool failed() const noexcept { return failed_; }
    const std::string& failure_message() const noexcept { return message_; }
    void clear_failure() noexcept {
        failed_ = false;
        message_.clear();
    }
    // The message followed by " at line L column C" for the recorded failure.
    std::string failure_text() const;
    // " at line L column C" for the byte before offset `consumed` (column 0 right after a LF).
    std::string position_suffix(std::size_t consumed) const;

private:
    bool parse_escape(std::string* out);
    bool parse_hex4(std::uint32_t& value);
    bool skip_key_and_colon();

    std::string_view text_;
    std::size_t pos_ = 0;
    bool failed_ = false;
    std::string message_;
    std::size_t failure_at_ = 0;
};

}  // namespace e2e::json
