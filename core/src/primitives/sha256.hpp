// SHA-256 (FIPS 180-4).
#pragma once

#include <array>
#include <cstdint>

#include "../bytes.hpp"

namespace e2e {

using Digest = std::array<std::uint8_t, 32>;

class Sha256 {
public:
    static constexpr std::size_t block_size = 64;
    static constexpr std::size_t digest_size = 32;

    Sha256() noexcept;
    ~Sha256();
    // Copying is allowed, so a state that has absorbed a shared prefix can be forked and each copy
    // finished separately.
    Sha256(const Sha256&) = default;
    Sha256& operator=(const Sha256&) = default;

    void update(ByteView data) noexcept;
    void finish(std::uint8_t out[32]) noexcept;

    // Raw access for HMAC/PBKDF2, which reuse precomputed key states.
    struct State {
        std::uint32_t h[8];
    };
    static State initial_state() noexcept;
    // Works on one full block with no buffering, padding or length handling. Callers supply all of
    // these themselves.
    static void compress(State& state, const std::uint8_t block[64]) noexcept;

private:
    State state_;
    std::uint8_t buffer_[64];
    // Holds the number of bytes waiting in buffer_, always less than 64 between calls.
    std::size_t buffered_;
    std::uint64_t total_;
};

Digest sha256(ByteView data) noexcept;

}  // namespace e2e
