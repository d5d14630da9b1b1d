// PBKDF2 with HMAC-SHA256 (RFC 8018, section 5.2).
//
// The HMAC key is the password, the same for every PRF call, so its inner and outer
// states (the hash states after the blocks K0 ^ ipad and K0 ^ opad) are computed
// once. Every U_j for j >= 2 is then HMAC over a 32-byte message, which after those
// states is one block of fixed layout: 32 bytes of data, 0x80, zeros, and the bit
// length (64 + 32) * 8 = 768. One padded block serves both the inner and the outer
// hash, so each iteration is exactly two compressions with no buffering and no
// allocation. T is accumulated as words and serialised big-endian at the end.
// An iteration count of 0, which RFC 8018 does not define, is taken as 1.
#include "pbkdf2_sha256.hpp"
#include "byte_order.hpp"

#include <algorithm>
#include <cstring>

namespace e2e {

namespace {

inline void store_state(std::uint8_t* out, const Sha256::State& state) noexcept {
    for (int i = 0; i < 8; ++i) store_be32(out + 4 * i, state.h[i]);
}

// Hashes `tail` (shorter than a block) and the 4-byte block index from `state`, which
// has already absorbed `prior_bytes` bytes, and pads; leaves the inner digest in `state`.
void finish_first_inner(Sha256::State& state, std::uint64_t prior_bytes, ByteView tail,
                        std::uint32_t index) noexcept {
    std::uint8_t buf[2 * Sha256::block_size] = {};
    const std::size_t r = tail.size();
    if (r > 0) std::memcpy(buf, tail.data(), r);
    store_be32(buf + r, index);
    buf[r + 4] = 0x80;
    const std::size_t len = (r + 4 + 1 + 8 <= Sha256::block_size) ? Sha256::block_size : 2 * Sha256::block_size;
    const std::uint64_t bits = (prior_bytes + r + 4) * 8;
    store_be32(buf + len - 8, static_cast<std::uint32_t>(bits >> 32));
    store_be32(buf + len - 4, static_cast<std::uint32_t>(bits));
    Sha256::compress(state, buf);
    if (len > Sha256::block_size) Sha256::compress(state, buf + Sha256::block_size);
    secure_wipe(buf, sizeof buf);  // may hold the tail of a secret salt
}

}  // namespace

void pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                        std::span<std::uint8_t> out) noexcept {
    constexpr std::size_t B = Sha256::block_size;

    // Keyed states from the password. Everything below holding key-derived data is wiped.
    Sha256::State istate = Sha256::initial_state();
    Sha256::State ostate = Sha256::initial_state();
    {
        Secret<B> pad;
        if (password.size() > B) {
            Sha256 key_hash;
            key_hash.update(password);
            key_hash.finish(pad.data());
        } else if (!password.empty()) {
            std::memcpy(pad.data(), password.data(), password.size());
        }
        for (auto& byte : pad.bytes) byte ^= 0x36;
        Sha256::compress(istate, pad.data());
        for (auto& byte : pad.bytes) byte ^= 0x36 ^ 0x5c;
        Sha256::compress(ostate, pad.data());
    }

    // The inner state after the whole blocks of the salt, shared by every output block.
    Sha256::State salted = istate;
    const std::size_t salt_blocks = salt.size() / B;
    for (std::size_t i = 0; i < salt_blocks; ++i) Sha256::compress(salted, salt.data() + i * B);
    const ByteView salt_tail = salt.subspan(salt_blocks * B);
    const std::uint64_t salted_bytes = B + salt_blocks * B;

    // The fixed padded block of a PRF call on a 32-byte message: bytes 0..31 change.
    std::uint8_t block[B] = {};
    block[32] = 0x80;
    block[62] = 0x03;  // (64 + 32) * 8 = 768 bits = 0x0300
    Sha256::State state{};
    std::uint32_t t[8] = {};

    std::size_t done = 0;
    for (std::uint32_t index = 1; done < out.size(); ++index) {
        // U_1 = PRF(P, S | INT(index)).
        state = salted;
        finish_first_inner(state, salted_bytes, salt_tail, index);
        store_state(block, state);
        state = ostate;
        Sha256::compress(state, block);
        std::memcpy(t, state.h, sizeof t);

        // U_j = PRF(P, U_{j-1}) and T ^= U_j: two compressions per iteration.
        for (std::uint32_t j = 1; j < iterations; ++j) {
            store_state(block, state);
            state = istate;
            Sha256::compress(state, block);
            store_state(block, state);
            state = ostate;
            Sha256::compress(state, block);
            for (int k = 0; k < 8; ++k) t[k] ^= state.h[k];
        }

        std::uint8_t t_bytes[32];
        for (int k = 0; k < 8; ++k) store_be32(t_bytes + 4 * k, t[k]);
        const std::size_t take = std::min<std::size_t>(32, out.size() - done);
        std::memcpy(out.data() + done, t_bytes, take);
        done += take;
        secure_wipe(t_bytes, sizeof t_bytes);
    }

    secure_wipe(&istate, sizeof istate);
    secure_wipe(&ostate, sizeof ostate);
    secure_wipe(&salted, sizeof salted);
    secure_wipe(&state, sizeof state);
    secure_wipe(block, sizeof block);
    secure_wipe(t, sizeof t);
}

}  // namespace e2e
