/*
 * Key generation and DEK wrapping over X25519, HKDF-SHA256 and ChaCha20-Poly1305. Every random
 * draw goes through draw_random, so a host without randomness surfaces as a CoreError with a fixed
 * text. wrap_dek and unwrap_dek mirror each other: each computes the X25519 shared secret, refuses
 * an all-zero one, derives the same key under the "ecies-v1" info, then seals or opens with the
 * nonce stored after the ephemeral key. Intermediate secrets live in Secret or SecretBytes, so
 * they are wiped on every exit, throws included.
 */
#include "keys.hpp"

#include <cstring>

#include "../primitives/chacha20_poly1305.hpp"
#include "../primitives/ct.hpp"
#include "../primitives/hkdf_sha256.hpp"
#include "../primitives/x25519.hpp"
#include "../random.hpp"
#include "../text/hex.hpp"

namespace e2e {
namespace {

// Header is the 32-byte ephemeral public key then the 12-byte nonce; with the 16-byte tag the
// shortest wrapped value is 60 bytes, what an empty DEK gives.
constexpr std::size_t wrapped_header = 32 + 12;
constexpr std::size_t shortest_wrapped = wrapped_header + aead_tag_size;
constexpr char wrap_info[] = "ecies-v1";

void derive_wrapping_key(const std::uint8_t shared[32], std::uint8_t key[32]) {
    // sizeof minus one drops the terminating NUL, so the info is exactly the eight label
    // characters.
    const ByteView info(reinterpret_cast<const std::uint8_t*>(wrap_info), sizeof wrap_info - 1);
    hkdf_sha256({}, ByteView(shared, 32), info, std::span<std::uint8_t>(key, 32));
}

// A low-order peer point makes the shared secret all zeros whatever our scalar, so the wrapping
// key would be one anyone can derive. Only the verdict leaves constant time.
void refuse_low_order(const std::uint8_t shared[32]) {
    std::uint32_t zero = ct::is_zero(shared, 32);
    ct::declassify(&zero, sizeof zero);
    if (zero) throw CoreError("invalid public key");
}

}  // namespace

void draw_random(std::uint8_t* out, std::size_t size, const char* failure) {
    if (!random_fill(out, size)) throw CoreError(failure);
}

std::string generate_uuid() {
    std::uint8_t b[16];
    draw_random(b, sizeof b, "could not retrieve random bytes for uuid");
    // Forces the version nibble to 4 and the variant bits to 10; for example 0x5a in b[6] becomes
    // 0x4a.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    const std::string hex = encode_hex(ByteView(b, sizeof b));
    // The 32 hex digits are split 8-4-4-4-12, giving 36 characters.
    return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) +
           '-' + hex.substr(20);
}

void generate_user_keypair(KeyPair& out) {
    draw_random(out.secret_key.data(), out.secret_key.size());
    // x25519_base clamps its own copy, so the stored secret stays exactly as drawn.
    x25519_base(out.public_key.data(), out.secret_key.data());
}

Bytes generate_dek() {
    Bytes dek(32);
    draw_random(dek.data(), dek.size());
    return dek;
}

std::string wrap_dek(ByteView dek, std::string_view public_key_hex) {
    const Bytes recipient = decode_hex(public_key_hex);
    if (recipient.size() != 32) throw CoreError("could not convert slice to array");

    Secret<32> ephemeral;
    Secret<32> shared;
    Secret<32> key;
    // Sized once for header, DEK and tag: a 32-byte DEK gives 92 bytes, 184 hex digits.
    Bytes wrapped(wrapped_header + dek.size() + aead_tag_size);
    draw_random(ephemeral.data(), ephemeral.size());
    // The ephemeral public key goes straight into the first 32 bytes, where unwrap_dek reads it as
    // the peer point.
    x25519_base(wrapped.data(), ephemeral.data());
    x25519(shared.data(), ephemeral.data(), recipient.data());
    refuse_low_order(shared.data());
    derive_wrapping_key(shared.data(), key.data());
    // A fresh nonce per wrap fills bytes 32 to 43; aead_seal then writes ciphertext and tag from
    // byte 44 on.
    draw_random(wrapped.data() + 32, 12);
    aead_seal(key.data(), wrapped.data() + 32, {}, dek, wrapped.data() + wrapped_header);
    return encode_hex(wrapped);
}

Bytes unwrap_dek(std::string_view wrapped_hex, std::string_view secret_key_hex) {
    const Bytes wrapped = decode_hex(wrapped_hex);
    SecretBytes secret(decode_hex(secret_key_hex));
    if (secret.get().size() != 32) throw CoreError("could not convert slice to array");
    // Checked after the key's length, so a bad key is reported first; under 60 bytes there is no
    // room for header and tag, and the subtraction below would underflow.
    if (wrapped.size() < shortest_wrapped) throw CoreError("invalid sealed data");

    Secret<32> shared;
    Secret<32> key;
    x25519(shared.data(), secret.get().data(), wrapped.data());
    refuse_low_order(shared.data());
    derive_wrapping_key(shared.data(), key.data());
    const ByteView sealed(wrapped.data() + wrapped_header, wrapped.size() - wrapped_header);
    // The DEK length follows from the wrapped length: 92 bytes give 32.
    Bytes dek(sealed.size() - aead_tag_size);
    if (!aead_open(key.data(), wrapped.data() + 32, {}, sealed, dek.data())) throw CoreError("aead::Error");
    return dek;
}

std::string public_key_of(std::string_view secret_key_hex) {
    SecretBytes secret(decode_hex(secret_key_hex));
    if (secret.get().size() != 32) throw CoreError("could not convert slice to array");
    // A public key needs no wiping, so a plain array holds it.
    std::array<std::uint8_t, 32> public_key;
    x25519_base(public_key.data(), secret.get().data());
    return encode_hex(public_key);
}

}  // namespace e2e
