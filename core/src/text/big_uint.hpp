// Wide unsigned integers for exact decimal conversion of doubles.
#pragma once

#include <cstddef>
#include <cstdint>

namespace e2e::json::detail {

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

}  // namespace e2e::json::detail
