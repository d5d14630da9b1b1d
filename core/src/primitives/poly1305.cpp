// Poly1305 (RFC 8439) with the accumulator and r in five 26-bit limbs and only 32x32->64-bit
// multiplies, so that WebAssembly and 32-bit targets run it without 128-bit arithmetic.
// No branch or memory index depends on the key, the message or the accumulator.
#include "poly1305.hpp"
#include "byte_order.hpp"

#include <bit>
#include <cstring>

namespace e2e {
namespace {

constexpr std::uint32_t mask26 = 0x3ffffffu;

// Carries five 64-bit column sums into 26-bit limbs, folding bits from 2^130 up back in
// times 5. Leaves h0, h2, h3, h4 < 2^26 and h1 < 2^26 + 2^7 (also for r^2, made the same way).
inline void carry_chain(std::uint64_t d0, std::uint64_t d1, std::uint64_t d2, std::uint64_t d3, std::uint64_t d4,
                        std::uint32_t& h0, std::uint32_t& h1, std::uint32_t& h2, std::uint32_t& h3,
                        std::uint32_t& h4) noexcept {
    d1 += d0 >> 26;
    d2 += d1 >> 26;
    d3 += d2 >> 26;
    d4 += d3 >> 26;
    // 2^130 = 5 mod p. (d4 >> 26) * 5 can pass 2^32 in the two-block step: kept in 64 bits.
    const std::uint64_t t = (d0 & mask26) + (d4 >> 26) * 5;
    h0 = static_cast<std::uint32_t>(t) & mask26;
    h1 = (static_cast<std::uint32_t>(d1) & mask26) + static_cast<std::uint32_t>(t >> 26);
    h2 = static_cast<std::uint32_t>(d2) & mask26;
    h3 = static_cast<std::uint32_t>(d3) & mask26;
    h4 = static_cast<std::uint32_t>(d4) & mask26;
}

// 32x32 -> 64-bit multiply: all limbs, and 5 times a limb, fit in 32 bits.
inline std::uint64_t mul(std::uint32_t a, std::uint32_t b) noexcept {
    return static_cast<std::uint64_t>(a) * b;
}

// h = (h + m) * r mod 2^130 - 5 for each 16-byte block of m; hibit is 2^128 in limb 4
// (1 << 24) for full blocks and 0 for the already padded final block. From four blocks on,
// pairs go as h = (h + m1) * r^2 + m2 * r: two independent products per carry chain.
// Sizes: h + m limbs < 2^27.1, r and r^2 limbs < 2^26 + 2^7, so ten products stay below 2^59.
void poly_blocks(std::uint32_t h[5], const std::uint32_t r[5], const std::uint8_t* m, std::size_t blocks,
                 std::uint32_t hibit) noexcept {
    const std::uint32_t r0 = r[0], r1 = r[1], r2 = r[2], r3 = r[3], r4 = r[4];
    const std::uint32_t s1 = r1 * 5, s2 = r2 * 5, s3 = r3 * 5, s4 = r4 * 5;
    std::uint32_t h0 = h[0], h1 = h[1], h2 = h[2], h3 = h[3], h4 = h[4];

    if (blocks >= 4) {
        std::uint32_t u0, u1, u2, u3, u4;  // r^2
        carry_chain(mul(r0, r0) + mul(r1, s4) + mul(r2, s3) + mul(r3, s2) + mul(r4, s1),
                    mul(r0, r1) + mul(r1, r0) + mul(r2, s4) + mul(r3, s3) + mul(r4, s2),
                    mul(r0, r2) + mul(r1, r1) + mul(r2, r0) + mul(r3, s4) + mul(r4, s3),
                    mul(r0, r3) + mul(r1, r2) + mul(r2, r1) + mul(r3, r0) + mul(r4, s4),
                    mul(r0, r4) + mul(r1, r3) + mul(r2, r2) + mul(r3, r1) + mul(r4, r0), u0, u1, u2, u3, u4);
        const std::uint32_t v1 = u1 * 5, v2 = u2 * 5, v3 = u3 * 5, v4 = u4 * 5;
        for (; blocks >= 2; blocks -= 2, m += 32) {
            const std::uint32_t a0 = h0 + (load32_le(m) & mask26);
            const std::uint32_t a1 = h1 + ((load32_le(m + 3) >> 2) & mask26);
            const std::uint32_t a2 = h2 + ((load32_le(m + 6) >> 4) & mask26);
            const std::uint32_t a3 = h3 + ((load32_le(m + 9) >> 6) & mask26);
            const std::uint32_t a4 = h4 + ((load32_le(m + 12) >> 8) | hibit);
            const std::uint32_t b0 = load32_le(m + 16) & mask26;
            const std::uint32_t b1 = (load32_le(m + 19) >> 2) & mask26;
            const std::uint32_t b2 = (load32_le(m + 22) >> 4) & mask26;
            const std::uint32_t b3 = (load32_le(m + 25) >> 6) & mask26;
            const std::uint32_t b4 = (load32_le(m + 28) >> 8) | hibit;
            carry_chain(mul(a0, u0) + mul(a1, v4) + mul(a2, v3) + mul(a3, v2) + mul(a4, v1) +
                            mul(b0, r0) + mul(b1, s4) + mul(b2, s3) + mul(b3, s2) + mul(b4, s1),
                        mul(a0, u1) + mul(a1, u0) + mul(a2, v4) + mul(a3, v3) + mul(a4, v2) +
                            mul(b0, r1) + mul(b1, r0) + mul(b2, s4) + mul(b3, s3) + mul(b4, s2),
                        mul(a0, u2) + mul(a1, u1) + mul(a2, u0) + mul(a3, v4) + mul(a4, v3) +
                            mul(b0, r2) + mul(b1, r1) + mul(b2, r0) + mul(b3, s4) + mul(b4, s3),
                        mul(a0, u3) + mul(a1, u2) + mul(a2, u1) + mul(a3, u0) + mul(a4, v4) +
                            mul(b0, r3) + mul(b1, r2) + mul(b2, r1) + mul(b3, r0) + mul(b4, s4),
                        mul(a0, u4) + mul(a1, u3) + mul(a2, u2) + mul(a3, u1) + mul(a4, u0) +
                            mul(b0, r4) + mul(b1, r3) + mul(b2, r2) + mul(b3, r1) + mul(b4, r0),
                        h0, h1, h2, h3, h4);
        }
    }
    for (; blocks > 0; --blocks, m += 16) {
        const std::uint32_t a0 = h0 + (load32_le(m) & mask26);
        const std::uint32_t a1 = h1 + ((load32_le(m + 3) >> 2) & mask26);
        const std::uint32_t a2 = h2 + ((load32_le(m + 6) >> 4) & mask26);
        const std::uint32_t a3 = h3 + ((load32_le(m + 9) >> 6) & mask26);
        const std::uint32_t a4 = h4 + ((load32_le(m + 12) >> 8) | hibit);
        carry_chain(mul(a0, r0) + mul(a1, s4) + mul(a2, s3) + mul(a3, s2) + mul(a4, s1),
                    mul(a0, r1) + mul(a1, r0) + mul(a2, s4) + mul(a3, s3) + mul(a4, s2),
                    mul(a0, r2) + mul(a1, r1) + mul(a2, r0) + mul(a3, s4) + mul(a4, s3),
                    mul(a0, r3) + mul(a1, r2) + mul(a2, r1) + mul(a3, r0) + mul(a4, s4),
                    mul(a0, r4) + mul(a1, r3) + mul(a2, r2) + mul(a3, r1) + mul(a4, r0), h0, h1, h2, h3, h4);
    }
    h[0] = h0;
    h[1] = h1;
    h[2] = h2;
    h[3] = h3;
    h[4] = h4;
}

}  // namespace

Poly1305::Poly1305(const std::uint8_t key[32]) noexcept : buffer_{}, buffered_(0) {
    // r with the bits RFC 8439 clamps cleared, split into 26-bit limbs.
    r_[0] = load32_le(key) & 0x3ffffffu;
    r_[1] = (load32_le(key + 3) >> 2) & 0x3ffff03u;
    r_[2] = (load32_le(key + 6) >> 4) & 0x3ffc0ffu;
    r_[3] = (load32_le(key + 9) >> 6) & 0x3f03fffu;
    r_[4] = (load32_le(key + 12) >> 8) & 0x00fffffu;
    for (auto& limb : h_) limb = 0;
    for (int i = 0; i < 4; ++i) pad_[i] = load32_le(key + 16 + 4 * i);
}

Poly1305::~Poly1305() {
    secure_wipe(r_, sizeof r_);
    secure_wipe(h_, sizeof h_);
    secure_wipe(pad_, sizeof pad_);
    secure_wipe(buffer_, sizeof buffer_);
    buffered_ = 0;
}

void Poly1305::update(ByteView data) noexcept {
    const std::uint8_t* m = data.data();
    std::size_t size = data.size();
    if (size == 0) return;
    if (buffered_ > 0) {
        const std::size_t take = size < 16 - buffered_ ? size : 16 - buffered_;
        std::memcpy(buffer_ + buffered_, m, take);
        buffered_ += take;
        m += take;
        size -= take;
        if (buffered_ < 16) return;
        poly_blocks(h_, r_, buffer_, 1, 1u << 24);
        buffered_ = 0;
    }
    // Full blocks straight from the input.
    if (size >= 16) {
        const std::size_t blocks = size / 16;
        poly_blocks(h_, r_, m, blocks, 1u << 24);
        m += blocks * 16;
        size -= blocks * 16;
    }
    if (size > 0) {
        std::memcpy(buffer_, m, size);
        buffered_ = size;
    }
}

void Poly1305::finish(std::uint8_t tag[16]) noexcept {
    if (buffered_ > 0) {
        // The final partial block gets its 0x01 byte here instead of the 2^128 bit.
        buffer_[buffered_] = 1;
        for (std::size_t i = buffered_ + 1; i < 16; ++i) buffer_[i] = 0;
        poly_blocks(h_, r_, buffer_, 1, 0);
        buffered_ = 0;
    }

    // Full carry: h below 2^130 + small, every limb below 2^26.
    std::uint32_t h0 = h_[0], h1 = h_[1], h2 = h_[2], h3 = h_[3], h4 = h_[4];
    std::uint32_t c;
    c = h1 >> 26; h1 &= mask26; h2 += c;
    c = h2 >> 26; h2 &= mask26; h3 += c;
    c = h3 >> 26; h3 &= mask26; h4 += c;
    c = h4 >> 26; h4 &= mask26; h0 += c * 5;
    c = h0 >> 26; h0 &= mask26; h1 += c;

    // g = h + 5 - 2^130; h >= p exactly when g does not borrow, then h - p = g.
    std::uint32_t g0 = h0 + 5;
    c = g0 >> 26; g0 &= mask26;
    std::uint32_t g1 = h1 + c;
    c = g1 >> 26; g1 &= mask26;
    std::uint32_t g2 = h2 + c;
    c = g2 >> 26; g2 &= mask26;
    std::uint32_t g3 = h3 + c;
    c = g3 >> 26; g3 &= mask26;
    std::uint32_t g4 = h4 + c - (1u << 26);

    // All ones when g4 did not go negative (take g), zero otherwise (keep h).
    std::uint32_t take_g = (g4 >> 31) - 1u;
    h0 = (h0 & ~take_g) | (g0 & take_g);
    h1 = (h1 & ~take_g) | (g1 & take_g);
    h2 = (h2 & ~take_g) | (g2 & take_g);
    h3 = (h3 & ~take_g) | (g3 & take_g);
    h4 = (h4 & ~take_g) | (g4 & take_g);

    // h mod 2^128 as four 32-bit words, plus s.
    const std::uint32_t w0 = h0 | (h1 << 26);
    const std::uint32_t w1 = (h1 >> 6) | (h2 << 20);
    const std::uint32_t w2 = (h2 >> 12) | (h3 << 14);
    const std::uint32_t w3 = (h3 >> 18) | (h4 << 8);
    std::uint64_t f = static_cast<std::uint64_t>(w0) + pad_[0];
    store32_le(tag, static_cast<std::uint32_t>(f));
    f = static_cast<std::uint64_t>(w1) + pad_[1] + (f >> 32);
    store32_le(tag + 4, static_cast<std::uint32_t>(f));
    f = static_cast<std::uint64_t>(w2) + pad_[2] + (f >> 32);
    store32_le(tag + 8, static_cast<std::uint32_t>(f));
    f = static_cast<std::uint64_t>(w3) + pad_[3] + (f >> 32);
    store32_le(tag + 12, static_cast<std::uint32_t>(f));

    secure_wipe(r_, sizeof r_);
    secure_wipe(h_, sizeof h_);
    secure_wipe(pad_, sizeof pad_);
    secure_wipe(buffer_, sizeof buffer_);
}

}  // namespace e2e
