/*
 * Computes Reed-Solomon error correction codewords for one block over GF(256). Compile-time
 * exponential and logarithm tables of the element 2 turn each multiply into two lookups and an
 * add. reed_solomon_remainder builds the generator polynomial, then divides the data by it with a
 * shift register.
 */
#include "qr/reed_solomon.hpp"

#include <array>

namespace e2e::qr::detail {
namespace {

struct Field {
    std::array<std::uint8_t, 512> exp{};  // doubled so exp[log a + log b] needs no reduction
    std::array<std::uint8_t, 256> log{};
};

constexpr Field make_field() {
    Field f;
    unsigned x = 1;
    // Doubles x each step and reduces by 0x11D once it passes 8 bits, so the 255 nonzero elements
    // each get one log.
    for (int i = 0; i < 255; ++i) {
        f.exp[i] = static_cast<std::uint8_t>(x);
        f.log[x] = static_cast<std::uint8_t>(i);
        x <<= 1;
        if (x & 0x100) x ^= 0x11D;
    }
    // Log sums reach 508, and the copy avoids reducing them mod 255.
    for (int i = 255; i < 512; ++i) f.exp[i] = f.exp[i - 255];
    return f;
}

constexpr Field kField = make_field();

}  // namespace

std::uint8_t gf_multiply(std::uint8_t a, std::uint8_t b) {
    // Zero has no logarithm.
    if (a == 0 || b == 0) return 0;
    return kField.exp[kField.log[a] + kField.log[b]];
}

void reed_solomon_remainder(std::span<const std::uint8_t> data, std::span<std::uint8_t> ec) {
    const std::size_t n = ec.size();
    // Generator coefficients, highest degree first with the leading 1 left implicit.
    std::array<std::uint8_t, kMaxEcCodewords> gen{};
    // Starts as the constant 1. ec must hold between 1 and kMaxEcCodewords entries.
    gen[n - 1] = 1;
    std::uint8_t root = 1;
    for (std::size_t i = 0; i < n; ++i) {
        // Multiply by (x - root); subtraction is XOR.
        for (std::size_t j = 0; j < n; ++j) {
            gen[j] = gf_multiply(gen[j], root);
            if (j + 1 < n) gen[j] ^= gen[j + 1];
        }
        root = gf_multiply(root, 2);
    }
    for (auto& c : ec) c = 0;
    for (std::uint8_t d : data) {
        // The next quotient coefficient; shifting ec left then adding factor times the generator
        // performs one division step.
        const std::uint8_t factor = d ^ ec[0];
        for (std::size_t j = 0; j + 1 < n; ++j) ec[j] = ec[j + 1];
        ec[n - 1] = 0;
        for (std::size_t j = 0; j < n; ++j) ec[j] ^= gf_multiply(gen[j], factor);
    }
}

}  // namespace e2e::qr::detail
