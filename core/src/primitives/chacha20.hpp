// ChaCha20 stream cipher, IETF variant with a 96-bit nonce (RFC 8439).
#pragma once

#include <cstddef>
#include <cstdint>

namespace e2e {

// out = in XOR keystream(key, nonce, starting at block `counter`). `in` and `out` may alias.
void chacha20_xor(const std::uint8_t key[32], const std::uint8_t nonce[12], std::uint32_t counter,
                  const std::uint8_t* in, std::uint8_t* out, std::size_t size) noexcept;

// One 64-byte keystream block.
void chacha20_block(const std::uint8_t key[32], const std::uint8_t nonce[12], std::uint32_t counter,
                    std::uint8_t out[64]) noexcept;

}  // namespace e2e
