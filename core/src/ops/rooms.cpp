#include "rooms.hpp"

#include "../primitives/hkdf_sha256.hpp"
#include "../primitives/sha256.hpp"
#include "../text/hex.hpp"

namespace e2e {
namespace {

constexpr std::string_view room_name_label = "roamlet room name v1";
constexpr std::string_view room_token_label = "roamlet room access token v1";
constexpr std::string_view room_key_label = "roamlet room seal key v1";
constexpr std::string_view password_label = "roamlet room password v1";
constexpr std::string_view comparison_label = "roamlet comparison code v1";

}  // namespace

RoomKeys derive_room_keys(ByteView secret, std::string_view password) {
    if (secret.size() < room_secret_min_size) throw CoreError("Invalid Length");
    // The password enters as the HKDF salt, hashed under its own label: an empty password gives
    // the empty salt, and no typed password can collide with it (HMAC would read a key of zero
    // bytes like the empty one).
    Digest salt{};
    ByteView salt_view{};
    if (!password.empty()) {
        Sha256 h;
        h.update(as_bytes(password_label));
        const std::uint8_t zero = 0;
        h.update(ByteView(&zero, 1));
        h.update(as_bytes(password));
        h.finish(salt.data());
        salt_view = ByteView(salt.data(), salt.size());
    }
    std::uint8_t name[12];
    hkdf_sha256({}, secret, as_bytes(room_name_label), name);
    Secret<16> token;
    hkdf_sha256(salt_view, secret, as_bytes(room_token_label), std::span<std::uint8_t>(token.data(), token.size()));
    Bytes key(32);
    hkdf_sha256(salt_view, secret, as_bytes(room_key_label), key);
    secure_wipe(salt.data(), salt.size());
    return {encode_hex(ByteView(name, sizeof name)), encode_hex(ByteView(token.data(), token.size())),
            SecretBytes(std::move(key))};
}

EncryptedOutput seal_with_context(ByteView plaintext, ByteView key, std::string_view context) {
    return seal(plaintext, key, as_bytes(context));
}

Bytes open_with_context(std::string_view ciphertext_hex, std::string_view nonce_hex, ByteView key,
                        std::string_view context) {
    return open(ciphertext_hex, nonce_hex, key, as_bytes(context));
}

std::string comparison_code(std::string_view fingerprint_a, std::string_view fingerprint_b) {
    // Ordered, so both ends hash the same text; each part is length-prefixed, so no two pairs
    // of fingerprints run together into the same input.
    if (fingerprint_b < fingerprint_a) std::swap(fingerprint_a, fingerprint_b);
    Sha256 h;
    h.update(as_bytes(comparison_label));
    for (std::string_view part : {fingerprint_a, fingerprint_b}) {
        std::uint8_t length[4];
        const auto n = static_cast<std::uint32_t>(part.size());
        for (int i = 0; i < 4; ++i) length[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
        h.update(ByteView(length, 4));
        h.update(as_bytes(part));
    }
    std::uint8_t digest[32];
    h.finish(digest);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | digest[i];
    // 2^64 is so much larger than 10^8 that the modulo's bias is below 10^-11.
    std::string digits(8, '0');
    v %= 100'000'000;
    for (int i = 7; i >= 0; --i, v /= 10) digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
    return digits;
}

}  // namespace e2e
