// Relay room keys, context-bound sealing and comparison codes, checked against OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <functional>
#include <memory>
#include <regex>
#include <string>

#include "ops/rooms.hpp"
#include "text/hex.hpp"
#include "failure_of.hpp"

using namespace e2e;

namespace {

// OpenSSL's HKDF through the EVP_PKEY interface (a different path from the primitive's own tests).
Bytes openssl_hkdf(ByteView salt, ByteView ikm, std::string_view info, std::size_t size) {
    // The context is owned by a unique_ptr with EVP_PKEY_CTX_free, so it is released on every
    // return path; a null context from EVP_PKEY_CTX_new_id stops the && chain before any call uses
    // it.
    const std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                          EVP_PKEY_CTX_free);
    Bytes out(size);
    std::size_t length = size;
    // An empty salt view may have a null data pointer, so OpenSSL is handed the address of this
    // local zero byte with a length of zero instead.
    const std::uint8_t none = 0;
    // Each step runs only if the one before returned 1. An HKDF salt of length zero acts as 32
    // zero bytes under SHA-256, which is how the no-password case below is modelled.
    const bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
                    EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) == 1 &&
                    EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.empty() ? &none : salt.data(), static_cast<int>(salt.size())) == 1 &&
                    EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.data(), static_cast<int>(ikm.size())) == 1 &&
                    EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info.data()),
                                                static_cast<int>(info.size())) == 1 &&
                    EVP_PKEY_derive(ctx.get(), out.data(), &length) == 1;
    // A failed derivation is recorded here, but the zero-filled buffer is still returned, so the
    // caller's comparison fails too instead of the test crashing.
    EXPECT_TRUE(ok);
    return out;
}

Bytes openssl_sha256(ByteView data) {
    Bytes out(32);
    unsigned size = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr), 1);
    return out;
}

// The password salt: SHA-256 of the label, a zero byte and the password.
Bytes password_salt(std::string_view password) {
    // The zero byte must be pushed on its own: appending a "\0" literal would stop at the NUL and
    // add nothing.
    std::string input = "roamlet room password v1";
    input.push_back('\0');
    input.append(password);
    return openssl_sha256(as_bytes(input));
}

// Opens with OpenSSL's ChaCha20-Poly1305; nullopt when the tag does not verify.
std::optional<std::string> openssl_open(const EncryptedOutput& sealed, ByteView key, std::string_view aad) {
    const Bytes ct = decode_hex(sealed.ciphertext), nonce = decode_hex(sealed.nonce);
    // The last 16 bytes of the ciphertext are the Poly1305 tag. Anything shorter cannot hold one,
    // and returning here also keeps the size subtraction below from wrapping.
    if (ct.size() < 16) return std::nullopt;
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // The plaintext is the ciphertext minus its tag; for example, 48 ciphertext bytes give 32
    // bytes of text.
    std::string out(ct.size() - 16, '\0');
    int len = 0;
    Bytes tag(ct.end() - 16, ct.end());
    // The order matters. Init sets the key and nonce, the AAD is fed with a null output, then the
    // body is decrypted, and the expected tag is set last, because Final checks against it.
    bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                static_cast<int>(aad.size())) == 1 &&
              EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, ct.data(),
                                static_cast<int>(out.size())) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) == 1;
    // A wrong key, a wrong context or a changed byte shows up only here, when Final rejects the
    // tag.
    ok = ok && EVP_DecryptFinal_ex(ctx.get(), nullptr, &len) == 1;
    if (!ok) return std::nullopt;
    return out;
}

// A fixed 32-byte secret shared by every room test.
const Bytes secret = decode_hex("000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0");

}  // namespace

TEST(RoomKeys, AreHkdfOfTheSecretUnderDistinctLabels) {
    // The passwords are empty, plain ASCII, and non-ASCII multi-byte UTF-8.
    for (std::string_view password : {"", "hunter2", "pässwörd"}) {
        const RoomKeys keys = derive_room_keys(secret, password);
        // No password means an empty HKDF salt; any password, even one zero byte, goes through the
        // hashed salt.
        const Bytes salt = password.empty() ? Bytes{} : password_salt(password);
        // The room name is derived without the salt, so it depends only on the secret. 12 bytes
        // become 24 hex characters, which the regex below checks.
        EXPECT_EQ(keys.room, encode_hex(openssl_hkdf({}, secret, "roamlet room name v1", 12))) << password;
        EXPECT_EQ(keys.token, encode_hex(openssl_hkdf(salt, secret, "roamlet room access token v1", 16))) << password;
        // The seal key is compared as raw bytes, while the room and token are compared as hex
        // strings.
        EXPECT_EQ(keys.key.get(), openssl_hkdf(salt, secret, "roamlet room seal key v1", 32)) << password;
        EXPECT_TRUE(std::regex_match(keys.room, std::regex("[0-9a-f]{24}")));
        EXPECT_TRUE(std::regex_match(keys.token, std::regex("[0-9a-f]{32}")));
    }
}

TEST(RoomKeys, PasswordChangesTokenAndKeyButNotTheRoom) {
    const RoomKeys none = derive_room_keys(secret, "");
    // A password of one zero byte would read like no password if it went into HMAC as it is.
    for (std::string_view password : {std::string_view("\0", 1), std::string_view("a"), std::string_view("b")}) {
        const RoomKeys with = derive_room_keys(secret, password);
        EXPECT_EQ(with.room, none.room);
        EXPECT_NE(with.token, none.token);
        EXPECT_NE(with.key.get(), none.key.get());
    }
    EXPECT_NE(derive_room_keys(secret, "a").token, derive_room_keys(secret, "b").token);
    // Flipping one bit of the secret must move the room name, even with the same empty password.
    Bytes other = secret;
    other[0] ^= 1;
    EXPECT_NE(derive_room_keys(other, "").room, none.room);
}

TEST(RoomKeys, ShortSecretsAreRefused) {
    // A 15-byte secret is refused and a 16-byte one is accepted, which pins the minimum at 16
    // bytes.
    EXPECT_EQ(failure_of([] { derive_room_keys(Bytes(15, 1), ""); }), "Invalid Length");
    EXPECT_NO_THROW(derive_room_keys(Bytes(16, 1), ""));
}

TEST(ContextSealing, OpensOnlyUnderItsKeyAndContextAndMatchesOpenSsl) {
    const RoomKeys keys = derive_room_keys(secret, "");
    const std::string offer = R"({"code":"o|1|dj0w","connId":"1"})";
    const EncryptedOutput sealed = seal_with_context(as_bytes(offer), keys.key.get(), "offer");
    // OpenSSL opens the box using the context string as its AAD, so the context is bound exactly
    // as AAD. Under "answer" the tag fails.
    EXPECT_EQ(openssl_open(sealed, keys.key.get(), "offer"), offer);
    EXPECT_EQ(openssl_open(sealed, keys.key.get(), "answer"), std::nullopt);
    const Bytes opened = open_with_context(sealed.ciphertext, sealed.nonce, keys.key.get(), "offer");
    EXPECT_EQ(std::string(opened.begin(), opened.end()), offer);

    // The "guess" password yields a different seal key for the same secret.
    const RoomKeys other = derive_room_keys(secret, "guess");
    Bytes flipped = decode_hex(sealed.ciphertext);
    flipped[3] ^= 0x20;
    // Each call changes one input: the context, the key, one ciphertext bit, the nonce shortened
    // by one byte (two hex characters), or an empty ciphertext. All must throw aead::Error.
    const std::function<void()> refused[] = {
        [&] { open_with_context(sealed.ciphertext, sealed.nonce, keys.key.get(), "answer"); },
        [&] { open_with_context(sealed.ciphertext, sealed.nonce, other.key.get(), "offer"); },
        [&] { open_with_context(encode_hex(flipped), sealed.nonce, keys.key.get(), "offer"); },
        [&] { open_with_context(sealed.ciphertext, sealed.nonce.substr(2), keys.key.get(), "offer"); },
        [&] { open_with_context("", sealed.nonce, keys.key.get(), "offer"); },
    };
    for (const auto& call : refused) EXPECT_EQ(failure_of(call), "aead::Error");
    // A 31-byte key is refused before sealing, one byte short of the 32-byte key that
    // ChaCha20-Poly1305 takes.
    EXPECT_EQ(failure_of([&] { seal_with_context(as_bytes(offer), Bytes(31, 0), "offer"); }), "Invalid Length");
}

TEST(ComparisonCodes, AreEightDigitsOfBothFingerprintsInEitherOrder) {
    const std::string a = "sha-256 0a:1b:2c", b = "sha-256 ff:ee:dd";
    const std::string code = comparison_code(a, b);
    EXPECT_TRUE(std::regex_match(code, std::regex("[0-9]{8}")));
    // Swapping the two fingerprints must give the same code.
    EXPECT_EQ(comparison_code(b, a), code);
    EXPECT_NE(comparison_code(a, "sha-256 ff:ee:de"), code);
    // Length prefixes keep the boundary: moving a character from one side to the other changes it.
    EXPECT_NE(comparison_code("sha-256 0a:1b:2", "csha-256 ff"), comparison_code("sha-256 0a:1b:2c", "sha-256 ff"));

    // The documented construction, recomputed with OpenSSL.
    std::string input = "roamlet comparison code v1";
    // The input is built with a first and then b. Because comparison_code(b, a) returned the same
    // code, this one order checks both calls.
    for (const std::string* part : {&a, &b}) {
        const auto n = static_cast<std::uint32_t>(part->size());
        // Each length is written as 4 big-endian bytes. For the 16-character "sha-256 0a:1b:2c"
        // that is 00 00 00 10.
        for (int i = 0; i < 4; ++i) input.push_back(static_cast<char>(n >> (24 - 8 * i)));
        input += *part;
    }
    const Bytes digest = openssl_sha256(as_bytes(input));
    std::uint64_t v = 0;
    // The first 8 digest bytes are read as one big-endian 64-bit number.
    for (int i = 0; i < 8; ++i) v = v << 8 | digest[i];
    char want[9];
    // The number is reduced mod 10^8 and zero-padded, so a remainder of 42 prints as "00000042".
    // want has room for the 8 digits plus the NUL.
    std::snprintf(want, sizeof want, "%08llu", static_cast<unsigned long long>(v % 100000000));
    EXPECT_EQ(code, want);
}
