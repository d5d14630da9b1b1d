// The core's operations as the front end sees them: formats, fixed failure texts, edge cases.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>

#include "ops/keys.hpp"
#include "ops/password.hpp"
#include "ops/sealing.hpp"
#include "primitives/chacha20_poly1305.hpp"
#include "primitives/hkdf_sha256.hpp"
#include "text/hex.hpp"
#include "failure_of.hpp"

using namespace e2e;

namespace {

// Hex texts of one freshly drawn key pair, in the form the wrap, unwrap and public-key operations
// take as input.
struct SetKeys {
    std::string public_hex;
    std::string secret_hex;
};

// Draws a pair through the core's own generator and hex-encodes both halves, so tests can feed
// them back to the text operations unchanged.
SetKeys new_set_keys() {
    KeyPair pair;
    generate_user_keypair(pair);
    return {encode_hex(pair.public_key), encode_hex(pair.secret_key)};
}

// Upper-cases byte by byte through unsigned char, so bytes above 0x7f never reach toupper as
// negative values; used to show the hex readers accept capital digits.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A fixed 32-byte DEK of sevens; a constant value keeps round-trip comparisons exact.
const Bytes dek32(32, 7);

// Points of order 1, 2, 4 and 8 as 32-byte encodings, including the values from p up that reduce
// to them. X25519 ignores bit 255, so each also appears with that bit set.
std::vector<std::pair<std::string, std::string>> low_order_points() {
    // The first value of each pair is only a label for failure messages; the second is the 32-byte
    // little-endian encoding handed to the code under test.
    const std::pair<const char*, const char*> points[] = {
        {"0", "0000000000000000000000000000000000000000000000000000000000000000"},
        {"1", "0100000000000000000000000000000000000000000000000000000000000000"},
        {"order 8 (a)", "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"},
        {"order 8 (b)", "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157"},
        {"p-1", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
        {"p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
        {"p+1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
    };
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, hex] : points) {
        out.emplace_back(name, hex);
        // Setting bit 7 of byte 31 sets bit 255, so each point is checked twice: once as listed
        // and once with the bit X25519 ignores.
        Bytes high = decode_hex(hex);
        high[31] |= 0x80;
        out.emplace_back(std::string(name) + " +2^255", encode_hex(high));
    }
    return out;
}

// What anyone can build with no secret at all: a DEK sealed under the key that an all-zero shared
// secret derives, behind a low-order ephemeral key. Without the check it would unwrap.
std::string forged_wrap(const std::string& point_hex, ByteView dek) {
    // Both the shared secret and the nonce are zero: anyone who knows the wrap layout can produce
    // these bytes.
    const Bytes zero(32, 0);
    std::uint8_t key[32];
    // Derives the AEAD key with HKDF-SHA256 from the all-zero input and the "ecies-v1" label, with
    // an empty first argument.
    hkdf_sha256({}, zero, as_bytes("ecies-v1"), key);
    Bytes wrapped = decode_hex(point_hex);
    // Layout: 32-byte ephemeral key, 12-byte nonce at offset 32, then ciphertext and 16-byte tag
    // at offset 44; for a 32-byte DEK that is 92 bytes, or 184 hex digits.
    wrapped.resize(32 + 12 + dek.size() + 16);  // the nonce stays zero
    // Seals in place after the nonce, with empty associated data; the ciphertext plus tag fill the
    // bytes resized above.
    aead_seal(key, wrapped.data() + 32, {}, dek, wrapped.data() + 44);
    return encode_hex(wrapped);
}

std::string openssl_public_key(const Bytes& secret) {
    // Owns the OpenSSL key so EVP_PKEY_free runs on every path, including the early failure
    // report.
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()), EVP_PKEY_free);
    Bytes out(32);
    std::size_t size = out.size();
    // Any failure, or a length other than 32, records a test failure but still returns the 64 zero
    // digits, so the comparison in the caller also fails.
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &size) != 1 || size != 32) {
        ADD_FAILURE() << "OpenSSL could not produce a public key";
    }
    return encode_hex(out);
}

}  // namespace

TEST(Identifiers, AreFreshVersion4Uuids) {
    // Lower-case only, version nibble 4, variant nibble 8 to b.
    const std::regex pattern("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = generate_uuid();
        EXPECT_TRUE(std::regex_match(id, pattern)) << id;
        seen.insert(id);
    }
    // All 200 identifiers must be distinct; a set of fewer entries means a repeat.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(KeyPairs, PublicKeyIsX25519OfTheUnclampedStoredSecret) {
    KeyPair a, b;
    generate_user_keypair(a);
    generate_user_keypair(b);
    EXPECT_NE(a.secret_key, b.secret_key);
    // Secrets are kept as drawn: over many draws some must have bits that clamping would clear.
    bool unclamped = false;
    for (int i = 0; i < 64 && !unclamped; ++i) {
        KeyPair k;
        generate_user_keypair(k);
        // Each draw has bits 0 to 2 of byte 0 all zero only one time in eight, so 64 draws that
        // all look clamped would almost never happen by chance.
        unclamped = (k.secret_key[0] & 7) != 0 || (k.secret_key[31] & 0x80) != 0;
    }
    EXPECT_TRUE(unclamped);
    // Both sides reach the same shared secret through wrap/unwrap.
    const std::string wrapped = wrap_dek(dek32, encode_hex(a.public_key));
    // Wrapping to the public half and unwrapping with the secret half only agree if the stored
    // public key matches the secret the unwrap uses.
    EXPECT_EQ(unwrap_dek(wrapped, encode_hex(a.secret_key)), dek32);
}

TEST(DekWrapping, RoundTripsAndHasTheDocumentedLayout) {
    const SetKeys keys = new_set_keys();
    const std::string wrapped = wrap_dek(dek32, keys.public_hex);
    // 184 hex digits are 92 bytes: 32 for the ephemeral key, 12 for the nonce, 32 of DEK and 16 of
    // tag.
    EXPECT_EQ(wrapped.size(), 184u);
    EXPECT_TRUE(std::regex_match(wrapped, std::regex("^[0-9a-f]+$")));
    EXPECT_EQ(unwrap_dek(wrapped, keys.secret_hex), dek32);
    // Two wraps of the same DEK to the same key must differ.
    EXPECT_NE(wrap_dek(dek32, keys.public_hex), wrapped);  // fresh ephemeral key and nonce
    EXPECT_EQ(generate_dek().size(), 32u);
    EXPECT_NE(generate_dek(), generate_dek());
}

TEST(DekWrapping, ReadsThePublicKeyLeniently) {
    const SetKeys keys = new_set_keys();
    // Upper-case digits and one or two leading "\\x" prefixes must all read as the same 32 bytes.
    for (const std::string& pub : {upper(keys.public_hex), "\\x" + keys.public_hex, "\\x\\x" + keys.public_hex}) {
        EXPECT_EQ(unwrap_dek(wrap_dek(dek32, pub), keys.secret_hex), dek32) << pub;
    }
    // 63 digits: 31 pairs and a single digit make 32 bytes, so wrapping succeeds.
    EXPECT_EQ(wrap_dek(dek32, keys.public_hex.substr(0, 63)).size(), 184u);
}

TEST(DekWrapping, FailureTexts) {
    const SetKeys keys = new_set_keys();
    const SetKeys other = new_set_keys();
    const std::string wrapped = wrap_dek(dek32, keys.public_hex);
    std::string bad_pair = keys.public_hex;
    // Position 10 falls inside the fifth digit pair, so one pair stops being hex while the length
    // stays 64.
    bad_pair[10] = 'z';
    // Each case names the failure, the call that triggers it and the exact text expected; several
    // names state which check comes first when two would fail, such as length ahead of the
    // low-order check.
    struct Case {
        const char* what;
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {"public key with a bad pair", [&] { wrap_dek(dek32, bad_pair); }, "could not convert slice to array"},
        {"public key too short", [&] { wrap_dek(dek32, keys.public_hex.substr(0, 62)); }, "could not convert slice to array"},
        {"public key too long", [&] { wrap_dek(dek32, keys.public_hex + "00"); }, "could not convert slice to array"},
        {"another set's secret", [&] { unwrap_dek(wrapped, other.secret_hex); }, "aead::Error"},
        {"31-byte secret beats a short wrap", [&] { unwrap_dek("00", keys.secret_hex.substr(0, 62)); },
         "could not convert slice to array"},
        {"59 bytes", [&] { unwrap_dek(wrapped.substr(0, 118), keys.secret_hex); }, "invalid sealed data"},
        {"31 zero bytes beat the low-order check", [&] { wrap_dek(dek32, std::string(62, '0')); },
         "could not convert slice to array"},
        {"31-byte secret beats a low-order wrap",
         [&] { unwrap_dek(forged_wrap(std::string(64, '0'), dek32), keys.secret_hex.substr(0, 62)); },
         "could not convert slice to array"},
        {"short wrap beats a low-order key", [&] { unwrap_dek(std::string(64, '0') + "00", keys.secret_hex); },
         "invalid sealed data"},
        {"truncated tag", [&] { unwrap_dek(wrapped.substr(0, 182), keys.secret_hex); }, "aead::Error"},
    };
    // The label is streamed into the failure message so a mismatch names its case.
    for (const auto& c : cases) EXPECT_EQ(failure_of(c.call), c.message) << c.what;
}

TEST(DekWrapping, LowOrderPointsAreRefusedBothWays) {
    const SetKeys keys = new_set_keys();
    // Decoded once so each loop pass can splice a low-order key onto its nonce, ciphertext and
    // tag.
    const Bytes honest = decode_hex(wrap_dek(dek32, keys.public_hex));
    for (const auto& [name, point] : low_order_points()) {
        EXPECT_EQ(failure_of([&] { wrap_dek(dek32, point); }), "invalid public key") << name;
        // An empty DEK and upper-case digits must give the same refusal, so the check looks at the
        // key alone, whatever is being wrapped and however it is spelled.
        EXPECT_EQ(failure_of([&] { wrap_dek({}, upper(point)); }), "invalid public key") << name;
        EXPECT_EQ(failure_of([&] { unwrap_dek(forged_wrap(point, dek32), keys.secret_hex); }), "invalid public key")
            << name;
        // Ahead of the tag check: an honest wrap with its ephemeral key swapped says the same.
        Bytes swapped = decode_hex(point);
        // Keeps bytes 32 onward of the honest wrap, so only the ephemeral key differs from a wrap
        // that would open.
        swapped.insert(swapped.end(), honest.begin() + 32, honest.end());
        EXPECT_EQ(failure_of([&] { unwrap_dek(encode_hex(swapped), keys.secret_hex); }), "invalid public key")
            << name;
    }
    // Neighbours of those values are ordinary points.
    for (const char* point : {"0200000000000000000000000000000000000000000000000000000000000000",
                              "efffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                              "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"}) {
        // Each must wrap normally to the full 184-digit layout rather than be refused.
        EXPECT_EQ(wrap_dek(dek32, point).size(), 184u) << point;
    }
}

TEST(PublicKeyOf, MatchesTheKeyPairAndOpenSsl) {
    for (int i = 0; i < 8; ++i) {
        KeyPair pair;
        generate_user_keypair(pair);
        const std::string secret = encode_hex(pair.secret_key);
        const std::string expected = encode_hex(pair.public_key);
        // public_key_of must reproduce the key the generator stored alongside the secret.
        EXPECT_EQ(public_key_of(secret), expected);
        // The secret text is read as leniently as public keys: prefix and capitals included.
        EXPECT_EQ(public_key_of("\\x" + upper(secret)), expected);
    }
    // Unclamped extremes and random secrets; OpenSSL clamps its own copy too.
    std::mt19937 rng(7748);
    // All-zero, all-0xff and all-0x07 secrets carry the bits clamping changes, so the core must
    // clamp its own copy exactly as OpenSSL does to match.
    std::vector<Bytes> secrets = {Bytes(32, 0), Bytes(32, 0xff), Bytes(32, 0x07)};
    for (int i = 0; i < 5; ++i) {
        Bytes s(32);
        for (auto& b : s) b = static_cast<std::uint8_t>(rng());
        secrets.push_back(s);
    }
    for (const Bytes& s : secrets) {
        const std::string hex = encode_hex(s);
        const std::string pub = public_key_of(hex);
        // OpenSSL is the independent reference: both must derive the same public key from the same
        // raw 32 bytes.
        EXPECT_EQ(pub, openssl_public_key(s)) << hex;
        EXPECT_TRUE(std::regex_match(pub, std::regex("^[0-9a-f]{64}$"))) << pub;
    }
}

TEST(PublicKeyOf, SecretMustReadAs32Bytes) {
    const std::string secret = new_set_keys().secret_hex;
    std::string bad_pair = secret;
    bad_pair[4] = 'z';
    // Empty, 31 bytes, 33 bytes and a non-hex pair all give the same text, so any secret that does
    // not read as exactly 32 bytes is refused alike.
    for (const std::string& text : {std::string(), secret.substr(0, 62), secret + "00", bad_pair}) {
        EXPECT_EQ(failure_of([&] { public_key_of(text); }), "could not convert slice to array") << text;
    }
}

TEST(DekWrapping, EmptyDekWrapsToTheShortestLayout) {
    const SetKeys keys = new_set_keys();
    const std::string wrapped = wrap_dek({}, keys.public_hex);
    // 120 hex digits are 60 bytes: 32 + 12 + 0 + 16, the smallest wrap; the "59 bytes" case above
    // sits one byte under it.
    EXPECT_EQ(wrapped.size(), 120u);
    EXPECT_TRUE(unwrap_dek(wrapped, keys.secret_hex).empty());
}

TEST(DekWrapping, EveryBitFlipFailsExceptTheIgnoredTopBitOfE) {
    const SetKeys keys = new_set_keys();
    const Bytes wrapped = decode_hex(wrap_dek(dek32, keys.public_hex));
    // Walks all 736 bits of the 92-byte wrap, one flip at a time, each on a fresh copy.
    for (std::size_t bit = 0; bit < wrapped.size() * 8; ++bit) {
        Bytes flipped = wrapped;
        flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        const std::string text = encode_hex(flipped);
        // Bit 7 of byte 31 is the top bit of the ephemeral key, the same bit low_order_points
        // sets.
        if (bit == 31 * 8 + 7) {
            EXPECT_EQ(unwrap_dek(text, keys.secret_hex), dek32);  // X25519 masks that bit
        } else {
            EXPECT_EQ(failure_of([&] { unwrap_dek(text, keys.secret_hex); }), "aead::Error") << "bit " << bit;
        }
    }
}

TEST(Sealing, PinPayloadIsTheDocumentedText) {
    const EncryptedOutput out = encrypt_pin_data("Camp", "", 51.5, -0.09, "#2563eb", dek32);
    // The sealed payload is 67 bytes of JSON plus a 16-byte tag, in hex: 166 digits.
    EXPECT_EQ(out.ciphertext.size(), 2u * (67 + 16));
    // 24 hex digits are a 12-byte nonce; sealing under a DEK leaves the salt empty.
    EXPECT_EQ(out.nonce.size(), 24u);
    EXPECT_EQ(out.salt, "");
    const Bytes plain = open(out.ciphertext, out.nonce, dek32);
    // Keys come out in alphabetical order and numbers in the JSON writer's shortest form, so -0.09
    // stays "-0.09".
    EXPECT_EQ(std::string(plain.begin(), plain.end()),
              R"({"color":"#2563eb","lat":51.5,"lng":-0.09,"note":"","title":"Camp"})");
    const PinOutput pin = decrypt_pin_data(out.ciphertext, out.nonce, dek32);
    EXPECT_EQ(pin.title, "Camp");
    EXPECT_EQ(pin.note, "");
    EXPECT_EQ(pin.lat, 51.5);
    EXPECT_EQ(pin.lng, -0.09);
    EXPECT_EQ(pin.color, "#2563eb");
}

TEST(Sealing, SameInputSealsDifferentlyAndOpensTheSame) {
    const EncryptedOutput a = encrypt_pin_data("t", "n", 1, 2, "#fff", dek32);
    const EncryptedOutput b = encrypt_pin_data("t", "n", 1, 2, "#fff", dek32);
    EXPECT_NE(a.ciphertext, b.ciphertext);
    EXPECT_NE(a.nonce, b.nonce);
    EXPECT_EQ(decrypt_pin_data(a.ciphertext, a.nonce, dek32).title, decrypt_pin_data(b.ciphertext, b.nonce, dek32).title);
}

TEST(Sealing, RawBytesAndGeojsonRoundTrip) {
    const EncryptedOutput empty = encrypt_raw_bytes({}, dek32);
    // An empty plaintext still carries the 16-byte tag: 32 hex digits.
    EXPECT_EQ(empty.ciphertext.size(), 32u);
    EXPECT_TRUE(decrypt_raw_bytes(empty.ciphertext, empty.nonce, dek32).empty());
    const Bytes data = {0, 1, 2, 255};
    const EncryptedOutput sealed = encrypt_raw_bytes(data, dek32);
    // Upper-case ciphertext and a prefixed upper-case nonce must open to the same bytes.
    EXPECT_EQ(decrypt_raw_bytes(upper(sealed.ciphertext), "\\x" + upper(sealed.nonce), dek32), data);
    const std::string feature = R"({"type":"Feature","properties":{"name":"é"}})";
    const EncryptedOutput g = encrypt_geojson(feature, dek32);
    EXPECT_EQ(decrypt_geojson(g.ciphertext, g.nonce, dek32), feature);
}

TEST(Sealing, FailureTexts) {
    const EncryptedOutput pin = encrypt_pin_data("t", "n", 1, 2, "c", dek32);
    // 16- and 64-byte keys are the wrong length; the 32-byte other_dek has the right length but is
    // the wrong key.
    const Bytes other_dek(32, 9), short_dek(16, 1), long_dek(64, 1);
    const EncryptedOutput not_utf8 = encrypt_raw_bytes(Bytes{0xff}, dek32);
    // These two are sealed as raw text but opened as pins, so their failures come from reading the
    // JSON, not from the AEAD.
    const EncryptedOutput no_note = encrypt_geojson(R"({"title":"a","lat":1,"lng":2})", dek32);
    const EncryptedOutput string_lat = encrypt_geojson(R"({"title":"a","note":"","lat":"51.5","lng":2})", dek32);
    struct Case {
        const char* what;
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {"16-byte DEK seal", [&] { encrypt_raw_bytes({}, short_dek); }, "Invalid Length"},
        {"64-byte DEK seal", [&] { encrypt_pin_data("", "", 0, 0, "", long_dek); }, "Invalid Length"},
        {"16-byte DEK geojson", [&] { encrypt_geojson("", short_dek); }, "Invalid Length"},
        {"16-byte DEK open", [&] { decrypt_pin_data(pin.ciphertext, pin.nonce, short_dek); }, "Invalid Length"},
        {"64-byte DEK open", [&] { decrypt_raw_bytes(pin.ciphertext, pin.nonce, long_dek); }, "Invalid Length"},
        {"16-byte DEK geojson open", [&] { decrypt_geojson(pin.ciphertext, pin.nonce, short_dek); }, "Invalid Length"},
        {"another set's DEK", [&] { decrypt_pin_data(pin.ciphertext, pin.nonce, other_dek); }, "aead::Error"},
        {"15-byte ciphertext", [&] { decrypt_raw_bytes(pin.ciphertext.substr(0, 30), pin.nonce, dek32); }, "aead::Error"},
        {"11-byte nonce", [&] { decrypt_raw_bytes(pin.ciphertext, pin.nonce.substr(0, 22), dek32); }, "aead::Error"},
        {"not UTF-8", [&] { decrypt_geojson(not_utf8.ciphertext, not_utf8.nonce, dek32); },
         "invalid utf-8 sequence of 1 bytes from index 0"},
        {"pin without note", [&] { decrypt_pin_data(no_note.ciphertext, no_note.nonce, dek32); },
         "missing field `note` at line 1 column 29"},
    };
    // The label is streamed into the failure message so a mismatch names its case.
    for (const auto& c : cases) EXPECT_EQ(failure_of(c.call), c.message) << c.what;
    // Only the start of this message is fixed, so the check looks for the "invalid type" substring
    // anywhere in it.
    EXPECT_NE(failure_of([&] { decrypt_pin_data(string_lat.ciphertext, string_lat.nonce, dek32); }).find("invalid type"),
              std::string::npos);
}

TEST(PasswordSealing, RoundTripsWithFreshSaltAndNonce) {
    const EncryptedOutput a = encrypt_with_password("{\"name\":\"Trip\"}", "hunter2");
    const EncryptedOutput b = encrypt_with_password("{\"name\":\"Trip\"}", "hunter2");
    // 32 hex digits are a 16-byte salt; the nonce is 12 bytes as with DEK sealing.
    EXPECT_EQ(a.salt.size(), 32u);
    EXPECT_EQ(a.nonce.size(), 24u);
    EXPECT_NE(a.salt, b.salt);
    EXPECT_NE(a.ciphertext, b.ciphertext);
    EXPECT_EQ(decrypt_with_password(a.ciphertext, a.nonce, a.salt, "hunter2"), "{\"name\":\"Trip\"}");
    // The salt is read as leniently as other hex: capitals and a "\\x" prefix give the same key.
    EXPECT_EQ(decrypt_with_password(a.ciphertext, a.nonce, upper(a.salt), "hunter2"), "{\"name\":\"Trip\"}");
    EXPECT_EQ(decrypt_with_password(a.ciphertext, a.nonce, "\\x" + a.salt, "hunter2"), "{\"name\":\"Trip\"}");
    const EncryptedOutput empty = encrypt_with_password("", "");
    // An empty document under an empty password still carries the 16-byte tag.
    EXPECT_EQ(empty.ciphertext.size(), 32u);
    EXPECT_EQ(decrypt_with_password(empty.ciphertext, empty.nonce, empty.salt, ""), "");
}

TEST(PasswordSealing, WrongInputsFailAlike) {
    const EncryptedOutput a = encrypt_with_password("secret plans", "hunter2");
    // Wrong password, empty salt, salt and ciphertext swapped, and a ciphertext one byte short.
    const std::function<void()> calls[] = {
        [&] { decrypt_with_password(a.ciphertext, a.nonce, a.salt, "hunter3"); },
        [&] { decrypt_with_password(a.ciphertext, a.nonce, "", "hunter2"); },
        [&] { decrypt_with_password(a.salt, a.nonce, a.ciphertext, "hunter2"); },
        [&] { decrypt_with_password(a.ciphertext.substr(2), a.nonce, a.salt, "hunter2"); },
    };
    // Every case ends in the same "aead::Error", so the failure text does not say which input was
    // wrong.
    for (const auto& call : calls) EXPECT_EQ(failure_of(call), "aead::Error");
}

TEST(PasswordSealing, DerivedKeyIsDeterministic) {
    const Bytes salt = {1, 2, 3, 4};
    // A non-ASCII password, so its bytes as given feed the derivation.
    const Bytes key = derive_password_key("pässword", salt);
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(derive_password_key("pässword", salt), key);
    EXPECT_NE(derive_password_key("password", salt), key);
}
