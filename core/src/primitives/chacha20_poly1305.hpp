// The ChaCha20-Poly1305 AEAD construction (RFC 8439, section 2.8).
#pragma once

#include "../bytes.hpp"
#include "poly1305.hpp"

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

// The same AEAD (no associated data) over a payload that comes in pieces of any size: the
// ciphertext and tag equal aead_seal's over the whole payload. Holds the key, the key stream's
// position and the MAC's state; wipes them when it goes.
class AeadStream {
public:
    AeadStream(const std::uint8_t key[32], const std::uint8_t nonce[12]) noexcept;
    ~AeadStream();
    AeadStream(const AeadStream&) = delete;
    AeadStream& operator=(const AeadStream&) = delete;

    // Encrypts `size` bytes and authenticates the result. `out` may be `in`, or must not overlap it.
    void seal(const std::uint8_t* in, std::uint8_t* out, std::size_t size) noexcept;
    // Authenticates `size` ciphertext bytes, then decrypts them: the plaintext is unverified until
    // verify() over the whole ciphertext has said so. `out` may be `in`, or must not overlap it.
    void open(const std::uint8_t* in, std::uint8_t* out, std::size_t size) noexcept;
    // The tag over everything given so far; call once, after the last piece.
    void finish(std::uint8_t tag[16]) noexcept;
    // finish() compared with `tag` in constant time.
    bool verify(const std::uint8_t tag[16]) noexcept;
    // Payload bytes so far; one nonce covers at most max_payload.
    std::uint64_t size() const noexcept { return size_; }
    static constexpr std::uint64_t max_payload = 0xffffffffull * 64;

private:
    void xor_stream(const std::uint8_t* in, std::uint8_t* out, std::size_t size) noexcept;

    Secret<32> key_;
    std::uint8_t nonce_[12];
    Secret<64> block_;  // block 0 while the MAC key is read from it, then the current key stream block
    Poly1305 mac_;
    std::uint32_t counter_ = 1;  // the next key stream block
    std::size_t used_ = 64;      // bytes of block_ already used
    std::uint64_t size_ = 0;
};

}  // namespace e2e
