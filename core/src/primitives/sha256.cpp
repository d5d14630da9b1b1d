// SHA-256 (FIPS 180-4).
//
// Portable C++ with no tables indexed by data and no branches on data: the only
// branches depend on lengths, which are public. The compression function is
// written with the eight working variables renamed per round (no shuffling) and a
// rolling 16-word message schedule, so that it compiles to tight code natively
// and in WebAssembly alike.
#include "sha256.hpp"
#include "byte_order.hpp"

#include <cstring>

namespace e2e {

namespace {

constexpr std::uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Callers pass shift counts from 2 to 25 only; a count of 0 would shift x left by 32, which C++
// leaves undefined.
inline std::uint32_t rotr(std::uint32_t x, int n) noexcept { return (x >> n) | (x << (32 - n)); }

inline std::uint32_t big_sigma0(std::uint32_t x) noexcept { return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22); }
inline std::uint32_t big_sigma1(std::uint32_t x) noexcept { return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25); }
inline std::uint32_t small_sigma0(std::uint32_t x) noexcept { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
inline std::uint32_t small_sigma1(std::uint32_t x) noexcept { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }
// Picks y's bit where x is 1 and z's bit where x is 0: with x = 1 the result is z ^ y ^ z = y, and
// with x = 0 it is z.
inline std::uint32_t ch(std::uint32_t x, std::uint32_t y, std::uint32_t z) noexcept { return z ^ (x & (y ^ z)); }
// Returns 1 where at least two inputs are 1: both x and y set gives 1, exactly one set defers to
// z, and neither set gives 0.
inline std::uint32_t maj(std::uint32_t x, std::uint32_t y, std::uint32_t z) noexcept {
    return (x & y) | (z & (x | y));
}

// One round; the caller rotates the roles of a..h instead of moving values.
#define E2E_SHA256_ROUND(a, b, c, d, e, f, g, h, k, w)           \
    do {                                                          \
        std::uint32_t t1 = h + big_sigma1(e) + ch(e, f, g) + k + w; \
        std::uint32_t t2 = big_sigma0(a) + maj(a, b, c);          \
        d += t1;                                                  \
        h = t1 + t2;                                              \
    } while (0)

// W[i & 15] becomes schedule word t = i + 16 (i counted within the 16-word window).
#define E2E_SHA256_EXPAND(W, i)                                                            \
    (W[(i) & 15] += small_sigma1(W[((i) + 14) & 15]) + W[((i) + 9) & 15] + small_sigma0(W[((i) + 1) & 15]))

// Each round writes only the fourth and eighth names it is given, so shifting the argument list
// one place per round rotates the roles of a..h. After eight rounds every name is back in its
// first role, which lets 64 rounds run as eight groups with no copying.
#define E2E_SHA256_ROUNDS8(W, base, j, WORD)                                  \
    E2E_SHA256_ROUND(a, b, c, d, e, f, g, h, K[(base) + (j) + 0], WORD(W, (j) + 0)); \
    E2E_SHA256_ROUND(h, a, b, c, d, e, f, g, K[(base) + (j) + 1], WORD(W, (j) + 1)); \
    E2E_SHA256_ROUND(g, h, a, b, c, d, e, f, K[(base) + (j) + 2], WORD(W, (j) + 2)); \
    E2E_SHA256_ROUND(f, g, h, a, b, c, d, e, K[(base) + (j) + 3], WORD(W, (j) + 3)); \
    E2E_SHA256_ROUND(e, f, g, h, a, b, c, d, K[(base) + (j) + 4], WORD(W, (j) + 4)); \
    E2E_SHA256_ROUND(d, e, f, g, h, a, b, c, K[(base) + (j) + 5], WORD(W, (j) + 5)); \
    E2E_SHA256_ROUND(c, d, e, f, g, h, a, b, K[(base) + (j) + 6], WORD(W, (j) + 6)); \
    E2E_SHA256_ROUND(b, c, d, e, f, g, h, a, K[(base) + (j) + 7], WORD(W, (j) + 7))

// Rounds 0 to 15 take the loaded message words unchanged.
#define E2E_SHA256_PLAIN(W, i) W[i]

}  // namespace

Sha256::State Sha256::initial_state() noexcept {
    return State{{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab,
                  0x5be0cd19}};
}

// Message words are read big-endian, and all 64 rounds run with no early exit.
void Sha256::compress(State& state, const std::uint8_t block[64]) noexcept {
    std::uint32_t W[16];
    for (int i = 0; i < 16; ++i) W[i] = load_be32(block + 4 * i);

    std::uint32_t a = state.h[0], b = state.h[1], c = state.h[2], d = state.h[3];
    std::uint32_t e = state.h[4], f = state.h[5], g = state.h[6], h = state.h[7];

    E2E_SHA256_ROUNDS8(W, 0, 0, E2E_SHA256_PLAIN);
    E2E_SHA256_ROUNDS8(W, 0, 8, E2E_SHA256_PLAIN);
    // Rounds 16 to 63 rebuild the window in place. For round 16 (base 16, j 0), W[0] +=
    // small_sigma1(W[14]) + W[9] + small_sigma0(W[1]). The index i = j + n runs from 0 to 15 and
    // can stand for the round number because base is a multiple of 16.
    for (int base = 16; base < 64; base += 16) {
        E2E_SHA256_ROUNDS8(W, base, 0, E2E_SHA256_EXPAND);
        E2E_SHA256_ROUNDS8(W, base, 8, E2E_SHA256_EXPAND);
    }

    // The working variables are added back into the incoming chaining value rather than replacing
    // it.
    state.h[0] += a;
    state.h[1] += b;
    state.h[2] += c;
    state.h[3] += d;
    state.h[4] += e;
    state.h[5] += f;
    state.h[6] += g;
    state.h[7] += h;
}

#undef E2E_SHA256_PLAIN
#undef E2E_SHA256_ROUNDS8
#undef E2E_SHA256_EXPAND
#undef E2E_SHA256_ROUND

Sha256::Sha256() noexcept : state_(initial_state()), buffer_{}, buffered_(0), total_(0) {}

// The chaining value, the partial block and both counters are cleared so that nothing of the
// message is left behind in freed memory.
Sha256::~Sha256() {
    secure_wipe(&state_, sizeof state_);
    secure_wipe(buffer_, sizeof buffer_);
    secure_wipe(&buffered_, sizeof buffered_);
    secure_wipe(&total_, sizeof total_);
}

// Between calls buffered_ stays below 64, and total_ counts every byte passed in, modulo 2^64.
void Sha256::update(ByteView data) noexcept {
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    total_ += n;
    // A partial block is filled first. If the input cannot complete it, the method returns with
    // the bytes buffered.
    if (buffered_ > 0) {
        std::size_t take = block_size - buffered_;
        if (take > n) take = n;
        std::memcpy(buffer_ + buffered_, p, take);
        buffered_ += take;
        p += take;
        n -= take;
        if (buffered_ < block_size) return;
        compress(state_, buffer_);
        buffered_ = 0;
    }
    // Whole blocks are compressed straight from the input without a copy.
    while (n >= block_size) {
        compress(state_, p);
        p += block_size;
        n -= block_size;
    }
    // buffered_ is 0 at this point, so the tail is stored from the start of buffer_.
    if (n > 0) {
        std::memcpy(buffer_, p, n);
        buffered_ = n;
    }
}

// Writes the digest, then wipes the object and leaves it ready to hash a new message.
void Sha256::finish(std::uint8_t out[32]) noexcept {
    const std::uint64_t bits = total_ * 8;
    // Storing here is in range because buffered_ is below 64 on entry.
    buffer_[buffered_++] = 0x80;
    // The 8-byte length needs bytes 56 to 63. With 56 bytes buffered, the 0x80 marker makes 57, so
    // the rest of the block is zeroed and compressed and an extra block is needed. With 55 bytes
    // buffered, the marker makes 56 and the length still fits.
    if (buffered_ > block_size - 8) {
        std::memset(buffer_ + buffered_, 0, block_size - buffered_);
        compress(state_, buffer_);
        buffered_ = 0;
    }
    std::memset(buffer_ + buffered_, 0, block_size - 8 - buffered_);
    // The bit length is stored big-endian in the last 8 bytes of the block.
    store_be32(buffer_ + 56, static_cast<std::uint32_t>(bits >> 32));
    store_be32(buffer_ + 60, static_cast<std::uint32_t>(bits));
    compress(state_, buffer_);
    for (int i = 0; i < 8; ++i) store_be32(out + 4 * i, state_.h[i]);

    // The state is reset here so the same object can hash another message without being rebuilt.
    secure_wipe(&state_, sizeof state_);
    secure_wipe(buffer_, sizeof buffer_);
    state_ = initial_state();
    buffered_ = 0;
    total_ = 0;
}

Digest sha256(ByteView data) noexcept {
    Sha256 hash;
    hash.update(data);
    Digest out;
    hash.finish(out.data());
    return out;
}

}  // namespace e2e
