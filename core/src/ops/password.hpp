// Sealing a text under a password: PBKDF2-HMAC-SHA256 (50,000 iterations) then the DEK seal.
#pragma once

#include <string>
#include <string_view>

#include "sealing.hpp"

namespace e2e {

constexpr std::uint32_t password_iterations = 50000;

Bytes derive_password_key(std::string_view password, ByteView salt);
EncryptedOutput encrypt_with_password(std::string_view plaintext, std::string_view password);
// Arguments in the order ciphertext, nonce, salt, password. Any salt text reads, even to no bytes.
std::string decrypt_with_password(std::string_view ciphertext_hex, std::string_view nonce_hex,
                                  std::string_view salt_hex, std::string_view password);

}  // namespace e2e
