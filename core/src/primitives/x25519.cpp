#include "primitives/x25519.hpp"

#include <cstddef>
#include <cstdint>

#include "bytes.hpp"

// Field arithmetic modulo p = 2^255 - 19 with ten signed 32-bit limbs of alternating 26 and 25
// bits (radix 2^25.5). Limb products are 32x32->64 multiplies, which WebAssembly has natively,
// so no 128-bit type is needed. Every routine runs the same instructions and touches the same
// addresses whatever the values: nothing here branches on or indexes by field data.
namespace e2e {
namespace {

using i32 = std::int32_t;
using i64 = std::int64_t;

struct Fe {
    i32 v[10];
};

// Bit offset and width of each limb.
constexpr int kShift[10] = {0, 26, 51, 77, 102, 128, 153, 179, 204, 230};
constexpr int kWidth[10] = {26, 25, 26, 25, 26, 25, 26, 25, 26, 25};

// Moves each limb's excess into the next one, the excess of the top limb wrapping to limb 0
// times 19 (2^255 = 19 mod p). Arithmetic shifts floor, so limbs 1..9 end up non-negative and
// within their width; limb 0 keeps the small wrapped-in amount.
inline void carry_pass(i64 h[10]) noexcept {
    for (int i = 0; i < 9; ++i) {
        const i64 c = h[i] >> kWidth[i];
        h[i] -= c * (i64{1} << kWidth[i]);
        h[i + 1] += c;
    }
    const i64 c = h[9] >> 25;
    h[9] -= c * (i64{1} << 25);
    h[0] += 19 * c;
}

// Moves the excess of limb i into limb i + 1 (floor division, so limb i ends within its width).
template <int I>
inline void carry_one(i64 h[10]) noexcept {
    constexpr int width = (I & 1) ? 25 : 26;
    const i64 c = h[I] >> width;
    h[I] -= c * (i64{1} << width);
    h[I + 1] += c;
}

// Reduces 64-bit column sums (|h| < 2^62) to limbs that fit the multiplication bounds. Two
// interleaved chains (from limb 0 and from limb 4) shorten the dependency path; afterwards every
// limb is within its width except limbs 1 and 5, which may stray past it by about 2^16.
inline void carry_to(Fe& out, i64 h[10]) noexcept {
    carry_one<0>(h);
    carry_one<4>(h);
    carry_one<1>(h);
    carry_one<5>(h);
    carry_one<2>(h);
    carry_one<6>(h);
    carry_one<3>(h);
    carry_one<7>(h);
    carry_one<4>(h);
    carry_one<8>(h);
    const i64 c = h[9] >> 25;
    h[9] -= c * (i64{1} << 25);
    h[0] += 19 * c;
    carry_one<0>(h);
    for (int i = 0; i < 10; ++i) out.v[i] = static_cast<i32>(h[i]);
}

inline void fe_copy(Fe& out, const Fe& f) noexcept { out = f; }

inline void fe_set_small(Fe& out, i32 value) noexcept {
    for (int i = 0; i < 10; ++i) out.v[i] = 0;
    out.v[0] = value;
}

// Sums and differences are left unreduced: inputs come from carry_to (limbs below ~2^26), so
// results stay below 2^27 in magnitude, within what fe_mul accepts.
inline void fe_add(Fe& out, const Fe& f, const Fe& g) noexcept {
    for (int i = 0; i < 10; ++i) out.v[i] = f.v[i] + g.v[i];
}

inline void fe_sub(Fe& out, const Fe& f, const Fe& g) noexcept {
    for (int i = 0; i < 10; ++i) out.v[i] = f.v[i] - g.v[i];
}

// out = f * g. Limb i has weight 2^ceil(25.5 i), so the product of two odd limbs carries an extra
// factor 2, and columns at or above limb 10 fold back times 19 (2^255 = 19 mod p). With
// |f|, |g| < 2^27 every column sum stays below 2^62.
void fe_mul(Fe& out, const Fe& f, const Fe& g) noexcept {
    const i64 f0 = f.v[0];
    const i64 f1 = f.v[1];
    const i64 f2 = f.v[2];
    const i64 f3 = f.v[3];
    const i64 f4 = f.v[4];
    const i64 f5 = f.v[5];
    const i64 f6 = f.v[6];
    const i64 f7 = f.v[7];
    const i64 f8 = f.v[8];
    const i64 f9 = f.v[9];
    const i64 g0 = g.v[0];
    const i64 g1 = g.v[1];
    const i64 g2 = g.v[2];
    const i64 g3 = g.v[3];
    const i64 g4 = g.v[4];
    const i64 g5 = g.v[5];
    const i64 g6 = g.v[6];
    const i64 g7 = g.v[7];
    const i64 g8 = g.v[8];
    const i64 g9 = g.v[9];
    const i64 f1_2 = 2 * f1;
    const i64 f3_2 = 2 * f3;
    const i64 f5_2 = 2 * f5;
    const i64 f7_2 = 2 * f7;
    const i64 f9_2 = 2 * f9;
    const i64 g1_19 = 19 * g1;
    const i64 g2_19 = 19 * g2;
    const i64 g3_19 = 19 * g3;
    const i64 g4_19 = 19 * g4;
    const i64 g5_19 = 19 * g5;
    const i64 g6_19 = 19 * g6;
    const i64 g7_19 = 19 * g7;
    const i64 g8_19 = 19 * g8;
    const i64 g9_19 = 19 * g9;
    const i64 h0 = f0 * g0 + f1_2 * g9_19 + f2 * g8_19 + f3_2 * g7_19 + f4 * g6_19 +
                   f5_2 * g5_19 + f6 * g4_19 + f7_2 * g3_19 + f8 * g2_19 + f9_2 * g1_19;
    const i64 h1 = f0 * g1 + f1 * g0 + f2 * g9_19 + f3 * g8_19 + f4 * g7_19 +
                   f5 * g6_19 + f6 * g5_19 + f7 * g4_19 + f8 * g3_19 + f9 * g2_19;
    const i64 h2 = f0 * g2 + f1_2 * g1 + f2 * g0 + f3_2 * g9_19 + f4 * g8_19 +
                   f5_2 * g7_19 + f6 * g6_19 + f7_2 * g5_19 + f8 * g4_19 + f9_2 * g3_19;
    const i64 h3 = f0 * g3 + f1 * g2 + f2 * g1 + f3 * g0 + f4 * g9_19 +
                   f5 * g8_19 + f6 * g7_19 + f7 * g6_19 + f8 * g5_19 + f9 * g4_19;
    const i64 h4 = f0 * g4 + f1_2 * g3 + f2 * g2 + f3_2 * g1 + f4 * g0 +
                   f5_2 * g9_19 + f6 * g8_19 + f7_2 * g7_19 + f8 * g6_19 + f9_2 * g5_19;
    const i64 h5 = f0 * g5 + f1 * g4 + f2 * g3 + f3 * g2 + f4 * g1 +
                   f5 * g0 + f6 * g9_19 + f7 * g8_19 + f8 * g7_19 + f9 * g6_19;
    const i64 h6 = f0 * g6 + f1_2 * g5 + f2 * g4 + f3_2 * g3 + f4 * g2 +
                   f5_2 * g1 + f6 * g0 + f7_2 * g9_19 + f8 * g8_19 + f9_2 * g7_19;
    const i64 h7 = f0 * g7 + f1 * g6 + f2 * g5 + f3 * g4 + f4 * g3 +
                   f5 * g2 + f6 * g1 + f7 * g0 + f8 * g9_19 + f9 * g8_19;
    const i64 h8 = f0 * g8 + f1_2 * g7 + f2 * g6 + f3_2 * g5 + f4 * g4 +
                   f5_2 * g3 + f6 * g2 + f7_2 * g1 + f8 * g0 + f9_2 * g9_19;
    const i64 h9 = f0 * g9 + f1 * g8 + f2 * g7 + f3 * g6 + f4 * g5 +
                   f5 * g4 + f6 * g3 + f7 * g2 + f8 * g1 + f9 * g0;
    i64 h[10] = {h0, h1, h2, h3, h4, h5, h6, h7, h8, h9};
    carry_to(out, h);
}

// out = f^2: the same columns as fe_mul with each cross product counted once and doubled.
void fe_sq(Fe& out, const Fe& f) noexcept {
    const i64 f0 = f.v[0];
    const i64 f1 = f.v[1];
    const i64 f2 = f.v[2];
    const i64 f3 = f.v[3];
    const i64 f4 = f.v[4];
    const i64 f5 = f.v[5];
    const i64 f6 = f.v[6];
    const i64 f7 = f.v[7];
    const i64 f8 = f.v[8];
    const i64 f9 = f.v[9];
    const i64 f0_2 = 2 * f0;
    const i64 f1_2 = 2 * f1;
    const i64 f1_4 = 4 * f1;
    const i64 f2_2 = 2 * f2;
    const i64 f3_2 = 2 * f3;
    const i64 f3_4 = 4 * f3;
    const i64 f4_2 = 2 * f4;
    const i64 f5_2 = 2 * f5;
    const i64 f5_4 = 4 * f5;
    const i64 f5_19 = 19 * f5;
    const i64 f6_2 = 2 * f6;
    const i64 f6_19 = 19 * f6;
    const i64 f7_2 = 2 * f7;
    const i64 f7_4 = 4 * f7;
    const i64 f7_19 = 19 * f7;
    const i64 f8_2 = 2 * f8;
    const i64 f8_19 = 19 * f8;
    const i64 f9_2 = 2 * f9;
    const i64 f9_19 = 19 * f9;
    const i64 h0 = f0 * f0 + f1_4 * f9_19 + f2_2 * f8_19 + f3_4 * f7_19 + f4_2 * f6_19 +
                   f5_2 * f5_19;
    const i64 h1 = f0_2 * f1 + f2_2 * f9_19 + f3_2 * f8_19 + f4_2 * f7_19 + f5_2 * f6_19;
    const i64 h2 = f0_2 * f2 + f1_2 * f1 + f3_4 * f9_19 + f4_2 * f8_19 + f5_4 * f7_19 + f6 * f6_19;
    const i64 h3 = f0_2 * f3 + f1_2 * f2 + f4_2 * f9_19 + f5_2 * f8_19 + f6_2 * f7_19;
    const i64 h4 = f0_2 * f4 + f1_4 * f3 + f2 * f2 + f5_4 * f9_19 + f6_2 * f8_19 + f7_2 * f7_19;
    const i64 h5 = f0_2 * f5 + f1_2 * f4 + f2_2 * f3 + f6_2 * f9_19 + f7_2 * f8_19;
    const i64 h6 = f0_2 * f6 + f1_4 * f5 + f2_2 * f4 + f3_2 * f3 + f7_4 * f9_19 + f8 * f8_19;
    const i64 h7 = f0_2 * f7 + f1_2 * f6 + f2_2 * f5 + f3_2 * f4 + f8_2 * f9_19;
    const i64 h8 = f0_2 * f8 + f1_4 * f7 + f2_2 * f6 + f3_4 * f5 + f4 * f4 + f9_2 * f9_19;
    const i64 h9 = f0_2 * f9 + f1_2 * f8 + f2_2 * f7 + f3_2 * f6 + f4_2 * f5;
    i64 h[10] = {h0, h1, h2, h3, h4, h5, h6, h7, h8, h9};
    carry_to(out, h);
}

// out = f * 121665, the (A - 2) / 4 constant of the Montgomery ladder step.
inline void fe_mul_a24(Fe& out, const Fe& f) noexcept {
    i64 h[10];
    for (int i = 0; i < 10; ++i) h[i] = i64{f.v[i]} * 121665;
    carry_to(out, h);
}

// Swaps f and g when bit is 1, leaves them when it is 0, with the same operations either way.
inline void fe_cswap(Fe& f, Fe& g, std::uint32_t bit) noexcept {
    const i32 mask = -static_cast<i32>(bit);
    for (int i = 0; i < 10; ++i) {
        const i32 x = mask & (f.v[i] ^ g.v[i]);
        f.v[i] ^= x;
        g.v[i] ^= x;
    }
}

// Reads 255 bits little-endian; the top bit of byte 31 is never looked at, which is the masking
// X25519 asks for. Values from p to 2^255 - 1 are taken as they are: the arithmetic reduces them.
void fe_from_bytes(Fe& out, const std::uint8_t s[32]) noexcept {
    for (int i = 0; i < 10; ++i) {
        const int byte = kShift[i] >> 3;
        // Every limb lies within four bytes of its first byte, and the last one ends at byte 31.
        const std::uint32_t word = std::uint32_t{s[byte]} | (std::uint32_t{s[byte + 1]} << 8) |
                                   (std::uint32_t{s[byte + 2]} << 16) |
                                   (std::uint32_t{s[byte + 3]} << 24);
        out.v[i] = static_cast<i32>((word >> (kShift[i] & 7)) & ((1u << kWidth[i]) - 1));
    }
}

// Writes the unique representative in [0, p).
void fe_to_bytes(std::uint8_t s[32], const Fe& f) noexcept {
    i64 h[10];
    for (int i = 0; i < 10; ++i) h[i] = f.v[i];
    // Two passes bring every limb within its width and the value into [0, 2^255): after the first,
    // the only excess is the small wrap into limb 0, and the second pass's wrap (-1, 0 or +1)
    // cannot push limb 0 out of range again.
    carry_pass(h);
    carry_pass(h);

    // q = 1 exactly when value >= p, i.e. when value + 19 reaches 2^255.
    i64 q = (h[0] + 19) >> 26;
    for (int i = 1; i < 10; ++i) q = (h[i] + q) >> kWidth[i];

    // Subtract q * p: add 19 q, carry upwards, drop bit 255.
    h[0] += 19 * q;
    for (int i = 0; i < 9; ++i) {
        const i64 c = h[i] >> kWidth[i];
        h[i] -= c * (i64{1} << kWidth[i]);
        h[i + 1] += c;
    }
    h[9] &= (i64{1} << 25) - 1;

    for (int i = 0; i < 32; ++i) s[i] = 0;
    for (int i = 0; i < 10; ++i) {
        // Up to 26 bits shifted by up to 7: spread over at most five bytes, clipped at byte 31.
        const std::uint64_t bits = static_cast<std::uint64_t>(h[i]) << (kShift[i] & 7);
        const int byte = kShift[i] >> 3;
        for (int k = 0; k < 5 && byte + k < 32; ++k) {
            s[byte + k] |= static_cast<std::uint8_t>(bits >> (8 * k));
        }
    }
    secure_wipe(h, sizeof h);
}

// Every field element the computation uses, kept together so one wipe clears them all.
struct Workspace {
    std::uint8_t k[32];
    Fe x1, x2, z2, x3, z3;
    Fe a, aa, b, bb, e, c, d, da, cb;
    // Inversion chain.
    Fe t0, t1, t2, t3;
};

// out = z^(p - 2) = z^(2^255 - 21) by a fixed chain of 254 squarings and 11 multiplies.
// 2^255 - 21 = (2^250 - 1) * 2^5 + 11.
void fe_invert(Fe& out, const Fe& z, Workspace& w) noexcept {
    Fe& z11 = w.t0;
    Fe& acc = w.t1;
    Fe& base = w.t2;
    Fe& tmp = w.t3;

    fe_sq(tmp, z);              // z^2
    fe_sq(acc, tmp);            // z^4
    fe_sq(acc, acc);            // z^8
    fe_mul(base, acc, z);       // z^9
    fe_mul(z11, base, tmp);     // z^11
    fe_sq(acc, z11);            // z^22
    fe_mul(base, acc, base);    // z^31 = z^(2^5 - 1)

    // Raises `from` to 2^n, multiplies by `by`.
    auto sq_n_mul = [](Fe& dst, const Fe& from, int n, const Fe& by) noexcept {
        Fe t;
        fe_sq(t, from);
        for (int i = 1; i < n; ++i) fe_sq(t, t);
        fe_mul(dst, t, by);
        secure_wipe(&t, sizeof t);
    };

    // base holds 2^5 - 1 now; keep 2^10 - 1 and 2^50 - 1, which the chain reuses.
    Fe& e10 = w.a;
    Fe& e50 = w.b;
    sq_n_mul(e10, base, 5, base);     // 2^10 - 1
    sq_n_mul(acc, e10, 10, e10);      // 2^20 - 1
    sq_n_mul(tmp, acc, 20, acc);      // 2^40 - 1
    sq_n_mul(e50, tmp, 10, e10);      // 2^50 - 1
    sq_n_mul(acc, e50, 50, e50);      // 2^100 - 1
    sq_n_mul(tmp, acc, 100, acc);     // 2^200 - 1
    sq_n_mul(acc, tmp, 50, e50);      // 2^250 - 1
    sq_n_mul(out, acc, 5, z11);       // 2^255 - 21
}

}  // namespace

void x25519(std::uint8_t out[32], const std::uint8_t scalar[32],
            const std::uint8_t u[32]) noexcept {
    Workspace w;

    // Clamp a private copy: clear the cofactor bits, clear bit 255, set bit 254.
    for (int i = 0; i < 32; ++i) w.k[i] = scalar[i];
    w.k[0] &= 248;
    w.k[31] &= 127;
    w.k[31] |= 64;

    fe_from_bytes(w.x1, u);
    fe_set_small(w.x2, 1);
    fe_set_small(w.z2, 0);
    fe_copy(w.x3, w.x1);
    fe_set_small(w.z3, 1);

    // Montgomery ladder: (x2:z2) = k * P and (x3:z3) = (k + 1) * P over the bits seen so far.
    // The pair is swapped in and out by mask, so the bit values steer no branch or address.
    std::uint32_t swap = 0;
    for (int t = 254; t >= 0; --t) {
        const std::uint32_t bit = (w.k[t >> 3] >> (t & 7)) & 1u;
        swap ^= bit;
        fe_cswap(w.x2, w.x3, swap);
        fe_cswap(w.z2, w.z3, swap);
        swap = bit;

        fe_add(w.a, w.x2, w.z2);
        fe_sq(w.aa, w.a);
        fe_sub(w.b, w.x2, w.z2);
        fe_sq(w.bb, w.b);
        fe_sub(w.e, w.aa, w.bb);
        fe_add(w.c, w.x3, w.z3);
        fe_sub(w.d, w.x3, w.z3);
        fe_mul(w.da, w.d, w.a);
        fe_mul(w.cb, w.c, w.b);

        fe_add(w.x3, w.da, w.cb);
        fe_sq(w.x3, w.x3);
        fe_sub(w.z3, w.da, w.cb);
        fe_sq(w.z3, w.z3);
        fe_mul(w.z3, w.z3, w.x1);
        fe_mul(w.x2, w.aa, w.bb);
        fe_mul_a24(w.z2, w.e);
        fe_add(w.z2, w.z2, w.aa);
        fe_mul(w.z2, w.z2, w.e);
    }
    fe_cswap(w.x2, w.x3, swap);
    fe_cswap(w.z2, w.z3, swap);

    // x2 / z2; a zero z2 (low-order input) inverts to zero and yields the all-zero output.
    fe_invert(w.z3, w.z2, w);
    fe_mul(w.x2, w.x2, w.z3);
    fe_to_bytes(out, w.x2);

    secure_wipe(&w, sizeof w);
}

void x25519_base(std::uint8_t out[32], const std::uint8_t scalar[32]) noexcept {
    static constexpr std::uint8_t kNine[32] = {9};
    x25519(out, scalar, kNine);
}

}  // namespace e2e
