// Identifiers, a set's key pair, its DEK and the wrapping of the DEK to the set's public key.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "../bytes.hpp"

namespace e2e {

struct KeyPair {
    std::array<std::uint8_t, 32> public_key;
    std::array<std::uint8_t, 32> secret_key;
    ~KeyPair() { secure_wipe(secret_key.data(), secret_key.size()); }
};

// Fresh random bytes; throws CoreError with `failure` when the host has no random source.
void draw_random(std::uint8_t* out, std::size_t size, const char* failure = "could not retrieve random bytes");

std::string generate_uuid();
void generate_user_keypair(KeyPair& out);
Bytes generate_dek();

// Layout: ephemeral public key (32) | nonce (12) | DEK encrypted with ChaCha20 | Poly1305 tag (16),
// under HKDF-SHA256(no salt, X25519 shared secret, "ecies-v1").
// Both throw "invalid public key" when the peer's point has low order (all-zero shared secret).
std::string wrap_dek(ByteView dek, std::string_view public_key_hex);
Bytes unwrap_dek(std::string_view wrapped_hex, std::string_view secret_key_hex);

// The X25519 public key of a stored secret as lowercase hex, derived as generate_user_keypair does
// (from a clamped copy), so a received key pair can be checked to belong together.
std::string public_key_of(std::string_view secret_key_hex);

}  // namespace e2e
