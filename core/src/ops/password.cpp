/*
 * Password sealing: PBKDF2-HMAC-SHA256 turns the password and a salt into a 32-byte key, which
 * then goes through seal or open. Encryption draws a fresh 16-byte salt and stores its hex in the
 * output; decryption re-derives the key from the salt text and refuses plaintext that is not
 * UTF-8.
 */
#include "password.hpp"

#include "../primitives/pbkdf2_sha256.hpp"
#include "../text/hex.hpp"
#include "../text/utf8.hpp"
#include "keys.hpp"

namespace e2e {

Bytes derive_password_key(std::string_view password, ByteView salt) {
    Bytes key(32);
    // The password's bytes go in exactly as given, with no normalisation, so differently encoded
    // but equal-looking passwords give different keys.
    pbkdf2_hmac_sha256(as_bytes(password), salt, password_iterations, key);
    return key;
}

EncryptedOutput encrypt_with_password(std::string_view plaintext, std::string_view password) {
    std::uint8_t salt[16];
    draw_random(salt, sizeof salt);
    SecretBytes key(derive_password_key(password, ByteView(salt, sizeof salt)));
    EncryptedOutput out = seal(as_bytes(plaintext), key.get());
    out.salt = encode_hex(ByteView(salt, sizeof salt));
    return out;
}

std::string decrypt_with_password(std::string_view ciphertext_hex, std::string_view nonce_hex,
                                  std::string_view salt_hex, std::string_view password) {
    // Whatever bytes the salt text decodes to, of any length, go straight to PBKDF2.
    SecretBytes key(derive_password_key(password, decode_hex(salt_hex)));
    Bytes plaintext = open(ciphertext_hex, nonce_hex, key.get());
    // check_utf8 throws before the string is built, so non-UTF-8 plaintext is never returned.
    check_utf8(plaintext);
    return std::string(plaintext.begin(), plaintext.end());
}

}  // namespace e2e
