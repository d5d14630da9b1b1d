// ChaCha20-Poly1305 AEAD (RFC 8439, section 2.8).
//
// Poly1305 key = first 32 bytes of ChaCha20 block 0; the payload is encrypted from block 1;
// the tag covers aad || pad16 || ciphertext || pad16 || le64(aad len) || le64(ct len).
// Sealing encrypts everything, then authenticates the ciphertext: interleaving the two in
// 1-64 KiB chunks (MAC reading each chunk from L1/L2) measured no faster on 10 MiB and
// 64 MiB, natively or under Node, since both passes are compute-bound. Opening authenticates
// first and only then decrypts. `out` may be the same buffer as the input (in-place), or
// must not overlap it.
#include "chacha20_poly1305.hpp"

#include "chacha20.hpp"
#include "ct.hpp"
#include "poly1305.hpp"

#include <cstring>

namespace e2e {
namespace {

const std::uint8_t zeros[16] = {};

void mac_pad16(Poly1305& mac, std::size_t size) noexcept {
    const std::size_t rem = size % 16;
    if (rem != 0) mac.update(ByteView(zeros, 16 - rem));
}

void mac_lengths(Poly1305& mac, std::uint64_t aad_size, std::uint64_t ct_size) noexcept {
    std::uint8_t lengths[16];
    const std::uint64_t a = aad_size, c = ct_size;
    for (int i = 0; i < 8; ++i) {
        lengths[i] = static_cast<std::uint8_t>(a >> (8 * i));
        lengths[8 + i] = static_cast<std::uint8_t>(c >> (8 * i));
    }
    mac.update(ByteView(lengths, 16));
}

// Block 0 of the key stream; its first 32 bytes are the one-time Poly1305 key.
struct OneTimeKey {
    Secret<64> block;
    OneTimeKey(const std::uint8_t key[32], const std::uint8_t nonce[12]) noexcept {
        chacha20_block(key, nonce, 0, block.data());
    }
};

// Fills `block` with block 0 and hands out its first 32 bytes, the MAC key, for the member
// initialiser of AeadStream (its MAC is built from it before the constructor's body runs).
const std::uint8_t* one_time_key(const std::uint8_t key[32], const std::uint8_t nonce[12], Secret<64>& block) noexcept {
    chacha20_block(key, nonce, 0, block.data());
    return block.data();
}

}  // namespace

void aead_seal(const std::uint8_t key[32], const std::uint8_t nonce[12], ByteView aad, ByteView plaintext,
               std::uint8_t* out) noexcept {
    const OneTimeKey otk(key, nonce);
    Poly1305 mac(otk.block.data());
    mac.update(aad);
    mac_pad16(mac, aad.size());

    const std::size_t size = plaintext.size();
    chacha20_xor(key, nonce, 1, plaintext.data(), out, size);
    mac.update(ByteView(out, size));

    mac_pad16(mac, size);
    mac_lengths(mac, aad.size(), size);
    mac.finish(out + size);
}

bool aead_open(const std::uint8_t key[32], const std::uint8_t nonce[12], ByteView aad, ByteView sealed,
               std::uint8_t* out) noexcept {
    if (sealed.size() < aead_tag_size) return false;
    const std::size_t size = sealed.size() - aead_tag_size;
    const ByteView ciphertext = sealed.first(size);

    const OneTimeKey otk(key, nonce);
    Secret<16> expected;
    {
        Poly1305 mac(otk.block.data());
        mac.update(aad);
        mac_pad16(mac, aad.size());
        mac.update(ciphertext);
        mac_pad16(mac, size);
        mac_lengths(mac, aad.size(), size);
        mac.finish(expected.data());
    }

    std::uint32_t ok = ct::equal(expected.data(), sealed.data() + size, aead_tag_size);
    ct::declassify(&ok, sizeof ok);
    if (ok != 1) return false;

    chacha20_xor(key, nonce, 1, ciphertext.data(), out, size);
    return true;
}

AeadStream::AeadStream(const std::uint8_t key[32], const std::uint8_t nonce[12]) noexcept
    : mac_(one_time_key(key, nonce, block_)) {
    std::memcpy(key_.data(), key, 32);
    std::memcpy(nonce_, nonce, 12);
    secure_wipe(block_.data(), block_.size());
}

AeadStream::~AeadStream() { secure_wipe(nonce_, sizeof nonce_); }

// Leftover bytes of the current block first, then whole blocks in bulk, then a new block for the tail.
void AeadStream::xor_stream(const std::uint8_t* in, std::uint8_t* out, std::size_t size) noexcept {
    std::size_t i = 0;
    for (; i < size && used_ < 64; ++i) out[i] = in[i] ^ block_.data()[used_++];
    const std::size_t whole = (size - i) / 64 * 64;
    if (whole != 0) {
        chacha20_xor(key_.data(), nonce_, counter_, in + i, out + i, whole);
        counter_ += static_cast<std::uint32_t>(whole / 64);
        i += whole;
    }
    if (i < size) {
        chacha20_block(key_.data(), nonce_, counter_++, block_.data());
        used_ = 0;
        for (; i < size; ++i) out[i] = in[i] ^ block_.data()[used_++];
    }
    size_ += size;
}

void AeadStream::seal(const std::uint8_t* in, std::uint8_t* out, std::size_t size) noexcept {
    xor_stream(in, out, size);
    mac_.update(ByteView(out, size));
}

void AeadStream::open(const std::uint8_t* in, std::uint8_t* out, std::size_t size) noexcept {
    mac_.update(ByteView(in, size));
    xor_stream(in, out, size);
}

void AeadStream::finish(std::uint8_t tag[16]) noexcept {
    mac_pad16(mac_, static_cast<std::size_t>(size_ % 16));
    mac_lengths(mac_, 0, size_);
    mac_.finish(tag);
}

bool AeadStream::verify(const std::uint8_t tag[16]) noexcept {
    Secret<16> expected;
    finish(expected.data());
    std::uint32_t ok = ct::equal(expected.data(), tag, aead_tag_size);
    ct::declassify(&ok, sizeof ok);
    return ok == 1;
}

}  // namespace e2e
