// A small JSON tokenizer shared by the pin payload and point-list readers, plus the
// number-to-digits helpers the writer and the reader's messages have in common.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace e2e::json {

namespace detail {

// Unsigned integer of up to 1280 bits in 32-bit limbs (least significant first). 32x32->64
// products keep it fast in WebAssembly. Doubles scaled to 18-19 decimal digits need at most
// about 1140 bits; the reader's comparisons far less.
class BigUint {
public:
    explicit BigUint(std::uint64_t v) noexcept {
        limbs_[0] = static_cast<std::uint32_t>(v);
        limbs_[1] = static_cast<std::uint32_t>(v >> 32);
        size_ = limbs_[1] != 0 ? 2 : (limbs_[0] != 0 ? 1 : 0);
    }

    void shift_left(int bits) noexcept {
        if (size_ == 0 || bits == 0) return;
        const int whole = bits / 32;
        const int part = bits % 32;
        std::uint32_t carry_in = 0;
        if (part != 0) {
            for (int i = 0; i < size_; ++i) {
                const std::uint32_t limb = limbs_[i];
                limbs_[i] = (limb << part) | carry_in;
                carry_in = limb >> (32 - part);
            }
            if (carry_in != 0) limbs_[size_++] = carry_in;
        }
        if (whole != 0) {
            for (int i = size_ - 1; i >= 0; --i) limbs_[i + whole] = limbs_[i];
            for (int i = 0; i < whole; ++i) limbs_[i] = 0;
            size_ += whole;
        }
    }

    void multiply_small(std::uint32_t factor) noexcept {
        std::uint64_t carry = 0;
        for (int i = 0; i < size_; ++i) {
            const std::uint64_t product = static_cast<std::uint64_t>(limbs_[i]) * factor + carry;
            limbs_[i] = static_cast<std::uint32_t>(product);
            carry = product >> 32;
        }
        if (carry != 0) limbs_[size_++] = static_cast<std::uint32_t>(carry);
    }

    void multiply_pow10(int power) noexcept {
        for (; power >= 9; power -= 9) multiply_small(1000000000u);
        if (power > 0) multiply_small(small_pow10[power]);
    }

    void multiply_pow5(int power) noexcept {
        for (; power >= 13; power -= 13) multiply_small(1220703125u);  // 5^13
        std::uint32_t rest = 1;
        for (; power > 0; --power) rest *= 5;
        multiply_small(rest);
    }

    // Divides in place; returns whether nothing was cut off.
    bool divide_small(std::uint32_t divisor) noexcept {
        std::uint64_t remainder = 0;
        for (int i = size_ - 1; i >= 0; --i) {
            const std::uint64_t current = (remainder << 32) | limbs_[i];
            limbs_[i] = static_cast<std::uint32_t>(current / divisor);
            remainder = current % divisor;
        }
        while (size_ > 0 && limbs_[size_ - 1] == 0) --size_;
        return remainder == 0;
    }

    bool divide_pow10(int power) noexcept {
        bool exact = true;
        for (; power >= 9; power -= 9) exact &= divide_small(1000000000u);
        if (power > 0) exact &= divide_small(small_pow10[power]);
        return exact;
    }

    // floor(value / 2^shift); clears `exact` when bits below the shift are set.
    // The caller guarantees the quotient fits in 64 bits.
    std::uint64_t shifted_right(int shift, bool& exact) const noexcept {
        const int first = shift / 32;
        const int bit = shift % 32;
        for (int i = 0; i < first && i < size_; ++i) exact &= limbs_[i] == 0;
        if (bit != 0) exact &= (limb(first) & ((1u << bit) - 1u)) == 0;
        const std::uint64_t low = limb(first) | (static_cast<std::uint64_t>(limb(first + 1)) << 32);
        const std::uint64_t high = limb(first + 2);
        return bit == 0 ? low : (low >> bit) | (high << (64 - bit));
    }

    // -1, 0 or 1 as a is below, equal to or above b.
    friend int compare(const BigUint& a, const BigUint& b) noexcept {
        if (a.size_ != b.size_) return a.size_ < b.size_ ? -1 : 1;
        for (int i = a.size_ - 1; i >= 0; --i) {
            if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] < b.limbs_[i] ? -1 : 1;
        }
        return 0;
    }

private:
    static constexpr std::uint32_t small_pow10[9] = {1,      10,      100,      1000,     10000,
                                                     100000, 1000000, 10000000, 100000000};

    std::uint32_t limb(int i) const noexcept { return i < size_ ? limbs_[i] : 0; }

    std::uint32_t limbs_[40];  // only the first size_ are meaningful
    int size_ = 0;
};

}  // namespace detail

// The shortest digit string that reads back to a positive finite double:
// value = digits × 10^(exponent - count + 1), digits without trailing zeros.
struct ShortestDecimal {
    std::uint64_t digits;
    int count;
    int exponent;
};
ShortestDecimal shortest_decimal(double positive_finite) noexcept;

// Plain notation of any finite value ("100.0", "0.0000001", "-0.0"), as messages quote numbers.
void append_plain_number(std::string& out, double finite);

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
