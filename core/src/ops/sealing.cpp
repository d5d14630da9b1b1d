/*
 * Seals pin payloads, drawing texts and raw bytes with ChaCha20-Poly1305 under a 32-byte key, and
 * returns the results as hex text; opening reverses the process. seal copies the key into a
 * Secret, draws a fresh 12-byte nonce on every call, and writes the ciphertext followed by the
 * tag. open decodes both hex texts, checks their sizes, and lets aead_open verify the tag before
 * any plaintext is written. The typed wrappers only serialise or parse, and on the way out they
 * check that the plaintext is UTF-8 before treating it as text.
 */
#include "sealing.hpp"

#include <cstring>

#include "../primitives/chacha20_poly1305.hpp"
#include "../text/hex.hpp"
#include "../text/utf8.hpp"
#include "keys.hpp"

namespace e2e {
namespace {

// The caller's key bytes live in memory we don't own; work on a copy we can wipe.
void copy_key(ByteView key, Secret<32>& out) {
    // The length is checked before memcpy, so a short key is never read past its end.
    if (key.size() != aead_key_size) throw CoreError("Invalid Length");
    std::memcpy(out.data(), key.data(), aead_key_size);
}

std::string as_string(Bytes&& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

EncryptedOutput seal(ByteView plaintext, ByteView key, ByteView aad) {
    Secret<32> k;
    copy_key(key, k);
    std::uint8_t nonce[aead_nonce_size];
    draw_random(nonce, sizeof nonce);
    // Ciphertext plus tag: a 5-byte plaintext gives 21 bytes, or 42 hex characters.
    Bytes sealed(plaintext.size() + aead_tag_size);
    aead_seal(k.data(), nonce, aad, plaintext, sealed.data());
    // The salt stays empty because no password is involved here.
    return {encode_hex(sealed), encode_hex(ByteView(nonce, sizeof nonce)), ""};
}

Bytes open(std::string_view ciphertext_hex, std::string_view nonce_hex, ByteView key, ByteView aad) {
    const Bytes sealed = decode_hex(ciphertext_hex);
    const Bytes nonce = decode_hex(nonce_hex);
    Secret<32> k;
    copy_key(key, k);
    // This check must come before the subtraction below: a 10-byte input would wrap size_t around
    // to a huge buffer size.
    if (nonce.size() != aead_nonce_size || sealed.size() < aead_tag_size) throw CoreError("aead::Error");
    Bytes plaintext(sealed.size() - aead_tag_size);
    if (!aead_open(k.data(), nonce.data(), aad, sealed, plaintext.data())) throw CoreError("aead::Error");
    return plaintext;
}

EncryptedOutput encrypt_pin_data(std::string_view title, std::string_view note, double lat, double lng,
                                 std::string_view color, ByteView dek) {
    const std::string payload = write_pin_payload(title, note, lat, lng, color);
    return seal(as_bytes(payload), dek);
}

PinOutput decrypt_pin_data(std::string_view ciphertext_hex, std::string_view nonce_hex, ByteView dek) {
    SecretBytes plaintext(open(ciphertext_hex, nonce_hex, dek));
    // The payload reader only ever sees bytes that were checked as UTF-8.
    check_utf8(plaintext.get());
    const auto& p = plaintext.get();
    return read_pin_payload(std::string_view(reinterpret_cast<const char*>(p.data()), p.size()));
}

EncryptedOutput encrypt_geojson(std::string_view text, ByteView dek) { return seal(as_bytes(text), dek); }

std::string decrypt_geojson(std::string_view ciphertext_hex, std::string_view nonce_hex, ByteView dek) {
    Bytes plaintext = open(ciphertext_hex, nonce_hex, dek);
    check_utf8(plaintext);
    return as_string(std::move(plaintext));
}

EncryptedOutput encrypt_raw_bytes(ByteView bytes, ByteView dek) { return seal(bytes, dek); }

Bytes decrypt_raw_bytes(std::string_view ciphertext_hex, std::string_view nonce_hex, ByteView dek) {
    return open(ciphertext_hex, nonce_hex, dek);
}

}  // namespace e2e
