// Sealing and opening under a password in pieces: the file of encrypt_with_password, byte for
// byte (one PBKDF2 key, one ChaCha20-Poly1305 over the whole document), with memory that does not
// grow with the document.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "../bytes.hpp"
#include "../primitives/chacha20_poly1305.hpp"
#include "../text/hex.hpp"
#include "../text/utf8.hpp"

namespace e2e {

// Draws the salt and nonce and derives the key when made. The ciphertext's hex text is the
// concatenation of what update gives, then finish's.
class PasswordSealer {
public:
    explicit PasswordSealer(std::string_view password);
    const std::string& salt_hex() const noexcept { return salt_hex_; }
    const std::string& nonce_hex() const noexcept { return nonce_hex_; }

    // Writes the hex of the next piece's ciphertext to `hex_out`: 2 * plaintext.size() characters.
    void update(ByteView plaintext, char* hex_out);
    std::string update(ByteView plaintext);
    // The tag's hex (32 characters); the sealer takes no more after it.
    std::string finish();

private:
    std::string salt_hex_;
    std::string nonce_hex_;
    std::optional<AeadStream> aead_;
    Secret<4096> scratch_;  // ciphertext on its way to hex
};

// Made from the salt and nonce texts and the password, it reads the ciphertext's hex text in
// pieces cut anywhere. What update writes is NOT yet authentic: the caller holds it and uses it
// only once finish has returned, and discards it when finish throws.
class PasswordOpener {
public:
    // Throws "aead::Error" when the nonce does not read as 12 bytes.
    PasswordOpener(std::string_view salt_hex, std::string_view nonce_hex, std::string_view password);

    // Writes at most max_output(hex.size()) bytes of unverified plaintext to `out`; returns how many.
    std::size_t update(std::string_view hex, std::uint8_t* out);
    static constexpr std::size_t max_output(std::size_t hex_size) noexcept { return hex_size / 2 + 1; }
    // Writes the last plaintext byte, if any (a hex text ending in a lone digit), and returns how
    // many (0 or 1). Throws "aead::Error" for a ciphertext under 16 bytes or a tag that does not
    // verify, then the texts of check_utf8 for plaintext that is not UTF-8. Takes no more after it.
    std::size_t finish(std::uint8_t* out);

private:
    std::size_t release(std::uint8_t* data, std::size_t size, std::uint8_t* out);

    std::optional<AeadStream> aead_;
    HexDecoder hex_;
    Utf8Checker utf8_;
    Secret<16> held_;  // the last 16 bytes read: the tag, once nothing follows them
    std::size_t held_size_ = 0;
};

}  // namespace e2e
