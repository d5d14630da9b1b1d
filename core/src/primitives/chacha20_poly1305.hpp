// The ChaCha20-Poly1305 AEAD construction (RFC 8439, section 2.8).
#pragma once

#include "../bytes.hpp"

namespace e2e {

constexpr std::size_t aead_key_size = 32;
constexpr std::size_t aead_nonce_size = 12;
constexpr std::size_t aead_tag_size = 16;

// Writes plaintext.size() + 16 bytes (ciphertext then tag) to `out`.
void aead_seal(const std::uint8_t key[32], const std::uint8_t nonce[12], ByteView aad, ByteView plaintext,
               std::uint8_t* out) noexcept;

// Verifies the tag before producing any plaintext. On success writes sealed.size() - 16 bytes
// to `out` and returns true; on a short input or a bad tag writes nothing and returns false.
bool aead_open(const std::uint8_t key[32], const std::uint8_t nonce[12], ByteView aad, ByteView sealed,
               std::uint8_t* out) noexcept;

}  // namespace e2e
