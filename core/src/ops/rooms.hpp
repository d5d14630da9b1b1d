// Relay rooms that the relay can route but not read: everything a room needs is derived from a
// random secret that travels only in the room link's fragment (and from the room password, when
// the host set one), and every offer and answer is sealed under the derived key.
#pragma once

#include <string>
#include <string_view>

#include "sealing.hpp"

namespace e2e {

// A room secret shorter than this is refused ("Invalid Length").
constexpr std::size_t room_secret_min_size = 16;

struct RoomKeys {
    std::string room;   // the name the relay files the room under: 24 hex digits
    std::string token;  // what the relay checks before letting a socket in: 32 hex digits
    SecretBytes key;    // 32 bytes that seal the room's offers and answers
};

// Distinct HKDF labels keep the three values independent: the relay sees the name and the
// token, and neither tells it anything about the key or the password.
RoomKeys derive_room_keys(ByteView secret, std::string_view password);

// ChaCha20-Poly1305 with `context` as associated data, so a message sealed as one kind (an offer)
// does not open as another (an answer). Failures as for `seal` and `open`.
EncryptedOutput seal_with_context(ByteView plaintext, ByteView key, std::string_view context);
Bytes open_with_context(std::string_view ciphertext_hex, std::string_view nonce_hex, ByteView key,
                        std::string_view context);

// The digits two people compare to see that their channel runs between them and nobody else:
// eight decimal digits from both sides' DTLS fingerprints, the same whichever side computes them.
std::string comparison_code(std::string_view fingerprint_a, std::string_view fingerprint_b);

}  // namespace e2e
