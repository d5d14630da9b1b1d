// Sealing pins, drawing texts and attachments under a set's DEK, and opening them again.
#pragma once

#include <string>
#include <string_view>

#include "../bytes.hpp"
#include "../text/pin_payload.hpp"

namespace e2e {

// Hex text of ciphertext+tag, hex text of the nonce, and a salt ("" except for password seals).
struct EncryptedOutput {
    std::string ciphertext;
    std::string nonce;
    std::string salt;
};

// ChaCha20-Poly1305 under `key` with a fresh random nonce and `aad` as associated data (none by
// default). Throws "Invalid Length" unless the key is 32 bytes.
EncryptedOutput seal(ByteView plaintext, ByteView key, ByteView aad = {});

// Reads both texts leniently; "Invalid Length" for a key that is not 32 bytes, "aead::Error" for a
// nonce that is not 12 bytes, a ciphertext under 16 bytes or a tag that does not verify.
Bytes open(std::string_view ciphertext_hex, std::string_view nonce_hex, ByteView key, ByteView aad = {});

EncryptedOutput encrypt_pin_data(std::string_view title, std::string_view note, double lat, double lng,
                                 std::string_view color, ByteView dek);
PinOutput decrypt_pin_data(std::string_view ciphertext_hex, std::string_view nonce_hex, ByteView dek);

EncryptedOutput encrypt_geojson(std::string_view text, ByteView dek);
std::string decrypt_geojson(std::string_view ciphertext_hex, std::string_view nonce_hex, ByteView dek);

EncryptedOutput encrypt_raw_bytes(ByteView bytes, ByteView dek);
Bytes decrypt_raw_bytes(std::string_view ciphertext_hex, std::string_view nonce_hex, ByteView dek);

}  // namespace e2e
