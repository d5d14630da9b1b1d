// SHA-256, HMAC-SHA256, HKDF-SHA256 and PBKDF2-HMAC-SHA256: published vectors, then
// differential checks against OpenSSL 3 on random inputs (fixed seeds, so a failure
// reproduces; the seed and case index are in every failure message).
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <random>
#include <string>
#include <vector>

#include "primitives/hkdf_sha256.hpp"
#include "primitives/hmac_sha256.hpp"
#include "primitives/pbkdf2_sha256.hpp"
#include "primitives/sha256.hpp"

namespace {

using e2e::ByteView;
using e2e::Bytes;

// Expects lowercase hex digits only. The i + 1 < size bound drops an odd final character.
Bytes unhex(std::string_view hex) {
    auto nibble = [](char c) -> std::uint8_t {
        if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
        return static_cast<std::uint8_t>(c - 'a' + 10);
    };
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    return out;
}

// Writes the high nibble of each byte first, in lowercase, the form the test vectors use.
std::string hex(ByteView bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes repeat(std::uint8_t byte, std::size_t n) { return Bytes(n, byte); }
// Both ends are inclusive. The counter is unsigned rather than uint8_t, so range(x, 0xff) ends
// instead of wrapping to 0 and looping forever.
Bytes range(std::uint8_t first, std::uint8_t last) {
    Bytes out;
    for (unsigned b = first; b <= last; ++b) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

// ---- OpenSSL oracles -------------------------------------------------------------

Bytes ossl_sha256(ByteView m) {
    Bytes out(32);
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(m.data(), m.size(), out.data(), &len, EVP_sha256(), nullptr), 1);
    return out;
}

Bytes ossl_hmac(ByteView key, ByteView m) {
    // An empty key view may have a null data pointer, so HMAC gets the address of a static zero
    // byte with a length of zero.
    static const std::uint8_t empty = 0;
    Bytes out(32);
    unsigned int len = 0;
    EXPECT_NE(HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()),
                   m.data(), m.size(), out.data(), &len),
              nullptr);
    return out;
}

Bytes ossl_hkdf(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
    // In OpenSSL 3, the context keeps its own reference to the fetched KDF, so freeing kdf right
    // after creating the context is allowed.
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    EVP_KDF_free(kdf);
    // The digest name is a non-const char array because the utf8_string constructor takes char*. A
    // size of 0 tells OpenSSL to measure it with strlen.
    char digest[] = "SHA256";
    std::uint8_t dummy = 0;
    // Empty values point at a dummy byte with size 0 rather than at a possibly null data pointer.
    auto octets = [&](const char* name, ByteView v) {
        return OSSL_PARAM_construct_octet_string(name, v.empty() ? &dummy : const_cast<std::uint8_t*>(v.data()),
                                                 v.size());
    };
    std::vector<OSSL_PARAM> params;
    params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0));
    params.push_back(octets(OSSL_KDF_PARAM_KEY, ikm));
    // Salt and info are added only when non-empty. A missing salt makes HKDF use its zero default,
    // which gives the same result as an empty salt.
    if (!salt.empty()) params.push_back(octets(OSSL_KDF_PARAM_SALT, salt));
    if (!info.empty()) params.push_back(octets(OSSL_KDF_PARAM_INFO, info));
    // The end marker terminates the parameter array that EVP_KDF_derive walks.
    params.push_back(OSSL_PARAM_construct_end());
    Bytes out(length);
    EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params.data()), 1);
    EVP_KDF_CTX_free(ctx);
    return out;
}

Bytes ossl_pbkdf2(ByteView password, ByteView salt, std::uint32_t iterations, std::size_t length) {
    static const std::uint8_t empty = 0;
    Bytes out(length);
    // PKCS5_PBKDF2_HMAC takes the password as char*. Empty inputs get a static zero byte with a
    // length of zero.
    EXPECT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.empty() ? &empty : password.data()),
                                static_cast<int>(password.size()), salt.empty() ? &empty : salt.data(),
                                static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                                static_cast<int>(out.size()), out.data()),
              1);
    return out;
}

// ---- Ours, as byte vectors -------------------------------------------------------

Bytes our_hkdf(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
    Bytes out(length);
    // hkdf_sha256 fills the whole span, so the output length is the size of out.
    e2e::hkdf_sha256(salt, ikm, info, out);
    return out;
}

Bytes our_pbkdf2(ByteView password, ByteView salt, std::uint32_t iterations, std::size_t length) {
    Bytes out(length);
    e2e::pbkdf2_hmac_sha256(password, salt, iterations, out);
    return out;
}

// Copies a fixed-size Digest into Bytes so it compares directly with the OpenSSL oracles' output.
Bytes vec(const e2e::Digest& d) { return Bytes(d.begin(), d.end()); }

// ---- Random inputs ---------------------------------------------------------------

// Lengths at and around the block and padding boundaries, plus a few long ones.
const std::size_t kEdgeLengths[] = {0, 1, 31, 32, 33, 55, 56, 57, 63, 64, 65, 111, 119, 120, 127, 128, 129, 200, 1000};

Bytes random_bytes(std::mt19937& rng, std::size_t n) {
    Bytes out(n);
    // rng() yields 32 bits; the cast keeps the low 8.
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// The first 19 cases (the size of kEdgeLengths) take the edge lengths in order, even ones above
// max such as 1000. Later cases draw uniformly from [0, max].
std::size_t random_length(std::mt19937& rng, std::size_t i, std::size_t max) {
    constexpr std::size_t edges = std::size(kEdgeLengths);
    if (i < edges) return kEdgeLengths[i];
    return std::uniform_int_distribution<std::size_t>(0, max)(rng);
}

// Feeds `data` to `sink` in random pieces (including empty ones).
template <typename Sink>
void feed_in_pieces(std::mt19937& rng, Sink& sink, ByteView data) {
    std::size_t at = 0;
    while (at < data.size()) {
        // Piece sizes are drawn from 0 to 150, so empty updates happen. They are clamped to what
        // is left, so the last piece ends exactly at the data's end; empty data makes no update
        // call.
        std::size_t n = std::uniform_int_distribution<std::size_t>(0, 150)(rng);
        n = std::min(n, data.size() - at);
        sink.update(data.subspan(at, n));
        at += n;
    }
}

// ---- SHA-256 ---------------------------------------------------------------------

struct HashCase {
    Bytes message;
    const char* digest;
};

// The inputs are empty, 3 bytes, 56 bytes (past the 55-byte single-block limit), 112 bytes and a
// million bytes, so one-, two- and many-block paths are all covered.
TEST(Sha256, FipsExamples) {
    const HashCase cases[] = {
        {text(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {text("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
              "mnopqrstnopqrstu"),
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {repeat('a', 1000000), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(hex(e2e::sha256(cases[i].message)), cases[i].digest) << "case " << i;
}

TEST(Sha256, MatchesOpenSslAndIncrementalMatchesOneShot) {
    // With a fixed seed, the lengths, bytes and piece splits are the same on every run.
    std::mt19937 rng(0x5a256);
    for (std::size_t i = 0; i < 400; ++i) {
        const Bytes m = random_bytes(rng, random_length(rng, i, 700));
        const Bytes expected = ossl_sha256(m);
        ASSERT_EQ(vec(e2e::sha256(m)), expected) << "case " << i << " length " << m.size();

        e2e::Sha256 hash;
        // Feeds the same message in random pieces, which must give the one-shot digest.
        feed_in_pieces(rng, hash, m);
        Bytes pieces(32);
        hash.finish(pieces.data());
        ASSERT_EQ(pieces, expected) << "pieces, case " << i << " length " << m.size();

        // finish() leaves a fresh hasher behind.
        hash.update(m);
        Bytes again(32);
        hash.finish(again.data());
        ASSERT_EQ(again, expected) << "reuse, case " << i;
    }
}

// ---- HMAC-SHA256 -----------------------------------------------------------------

struct MacCase {
    Bytes key;
    Bytes message;
    const char* tag;  // may be truncated (RFC 4231 case 5)
};

TEST(HmacSha256, Rfc4231) {
    const MacCase cases[] = {
        {repeat(0x0b, 20), text("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {text("Jefe"), text("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {repeat(0xaa, 20), repeat(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {range(0x01, 0x19), repeat(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {repeat(0x0c, 20), text("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
        {repeat(0xaa, 131), text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {repeat(0xaa, 131),
         text("This is a test using a larger than block-size key and a larger than block-size data. The key "
              "needs to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string tag = hex(e2e::hmac_sha256(cases[i].key, cases[i].message));
        // Only the length of the expected tag is compared. For case 5 that is 32 hex characters,
        // the first 16 bytes of the MAC.
        EXPECT_EQ(tag.substr(0, std::string(cases[i].tag).size()), cases[i].tag) << "test case " << i + 1;
    }
}

TEST(HmacSha256, MatchesOpenSslAndIncrementalMatchesOneShot) {
    std::mt19937 rng(0x4a4231);
    for (std::size_t i = 0; i < 400; ++i) {
        // Key lengths: the edge list first (long keys included), then random up to 200.
        const Bytes key = random_bytes(rng, random_length(rng, i, 200));
        // The (i + 7) offset stops key and message lengths from moving in step. Case 0 has an
        // empty key and a 57-byte message, and cases 393 to 399 wrap back to the first edge
        // lengths.
        const Bytes m = random_bytes(rng, random_length(rng, (i + 7) % 400, 700));
        const Bytes expected = ossl_hmac(key, m);
        ASSERT_EQ(vec(e2e::hmac_sha256(key, m)), expected)
            << "case " << i << " key " << key.size() << " message " << m.size();

        // The keyed MAC is streamed in random pieces and must match the one-shot result.
        e2e::HmacSha256 mac(key);
        feed_in_pieces(rng, mac, m);
        Bytes pieces(32);
        mac.finish(pieces.data());
        ASSERT_EQ(pieces, expected) << "pieces, case " << i;
    }
}

// ---- HKDF-SHA256 -----------------------------------------------------------------

struct HkdfCase {
    Bytes ikm, salt, info;
    const char* okm;
};

TEST(HkdfSha256, Rfc5869) {
    const HkdfCase cases[] = {
        {repeat(0x0b, 22), range(0x00, 0x0c), range(0xf0, 0xf9),
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff),
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
         "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {repeat(0x0b, 22), {}, {},
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const HkdfCase& c = cases[i];
        // The output length is half the number of hex characters in the expected string.
        const Bytes expected = unhex(c.okm);
        EXPECT_EQ(hex(our_hkdf(c.salt, c.ikm, c.info, expected.size())), c.okm) << "test case " << i + 1;
    }
}

TEST(HkdfSha256, EmptySaltIsHashLenZeros) {
    const Bytes ikm = text("input keying material");
    // An empty salt must act as 32 zero bytes, the SHA-256 output size, across an 80-byte output
    // of three blocks.
    EXPECT_EQ(our_hkdf({}, ikm, text("info"), 80), our_hkdf(Bytes(32, 0), ikm, text("info"), 80));
}

TEST(HkdfSha256, OutputLengthLimits) {
    const Bytes ikm = repeat(0x0b, 22);
    EXPECT_TRUE(our_hkdf({}, ikm, {}, 0).empty());
    // 255 * 32 = 8160 is the largest output: the expand counter is one byte, so there are at most
    // 255 blocks of 32 bytes.
    EXPECT_EQ(our_hkdf({}, ikm, {}, 255 * 32), ossl_hkdf({}, ikm, {}, 255 * 32));
    try {
        // 8161 bytes must throw CoreError; returning normally hits FAIL, and any other exception
        // type escapes and fails the test.
        our_hkdf({}, ikm, {}, 255 * 32 + 1);
        FAIL() << "no exception";
    } catch (const e2e::CoreError& error) {
        EXPECT_STREQ(error.what(), "Invalid Length");
    }
}

TEST(HkdfSha256, MatchesOpenSsl) {
    std::mt19937 rng(0x5869);
    for (std::size_t i = 0; i < 200; ++i) {
        const Bytes salt = random_bytes(rng, random_length(rng, i, 150));
        // The input keying material is always at least one byte long, and its edge-list index is
        // offset from the salt's.
        const Bytes ikm = random_bytes(rng, 1 + random_length(rng, (i + 3) % 200, 150));
        const Bytes info = random_bytes(rng, random_length(rng, (i + 11) % 200, 150));
        // The output is 1 to 400 bytes, up to 13 expand blocks (400 / 32 rounds up to 13), usually
        // ending in a partial block.
        const std::size_t length = std::uniform_int_distribution<std::size_t>(1, 400)(rng);
        // ASSERT stops at the first mismatch, so the message names the failing case and its sizes.
        ASSERT_EQ(our_hkdf(salt, ikm, info, length), ossl_hkdf(salt, ikm, info, length))
            << "case " << i << " salt " << salt.size() << " ikm " << ikm.size() << " info " << info.size()
            << " length " << length;
    }
}

// ---- PBKDF2-HMAC-SHA256 ----------------------------------------------------------

struct Pbkdf2Case {
    Bytes password, salt;
    std::uint32_t iterations;
    const char* dk;
};

TEST(Pbkdf2HmacSha256, Rfc7914Section11) {
    const Pbkdf2Case cases[] = {
        {text("passwd"), text("salt"), 1,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c"
         "71b845b1e30bd509112041d3a19783"},
        {text("Password"), text("NaCl"), 80000,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b317"
         "6a272bdebba1d078478f62b397f33c8d"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Pbkdf2Case& c = cases[i];
        // 64 bytes of output take two PRF blocks of 32.
        EXPECT_EQ(hex(our_pbkdf2(c.password, c.salt, c.iterations, 64)), c.dk) << "case " << i;
    }
}

TEST(Pbkdf2HmacSha256, FiftyThousandIterationsMatchesOpenSsl) {
    const Bytes password = text("correct horse battery staple");
    const Bytes salt = unhex("8f1c2a9b00e4d3c2b1a09f8e7d6c5b4a");
    EXPECT_EQ(our_pbkdf2(password, salt, 50000, 32), ossl_pbkdf2(password, salt, 50000, 32));
}

TEST(Pbkdf2HmacSha256, EmptyPasswordAndSalt) {
    // Empty password and salt at 1, 2 and 1000 iterations; the OpenSSL side gets dummy pointers
    // with length zero.
    for (std::uint32_t iterations : {1u, 2u, 1000u})
        EXPECT_EQ(our_pbkdf2({}, {}, iterations, 48), ossl_pbkdf2({}, {}, iterations, 48))
            << iterations << " iterations";
}

TEST(Pbkdf2HmacSha256, MatchesOpenSsl) {
    std::mt19937 rng(0x8018);
    for (std::size_t i = 0; i < 200; ++i) {
        // Passwords cover the key edges (long ones are hashed first); salts cover the
        // one- and two-block tails of the first PRF call and whole salt blocks.
        const Bytes password = random_bytes(rng, random_length(rng, i, 200));
        // The (i + 5) offset keeps salt lengths out of step with password lengths.
        const Bytes salt = random_bytes(rng, random_length(rng, (i + 5) % 200, 200));
        // Iterations are drawn from 1 to 40, so the single-iteration case and short chains are
        // both covered.
        const std::uint32_t iterations = std::uniform_int_distribution<std::uint32_t>(1, 40)(rng);
        // Lengths of 1 to 130 bytes need up to 5 PRF blocks (130 / 32 rounds up to 5), often
        // ending in a partial block.
        const std::size_t length = std::uniform_int_distribution<std::size_t>(1, 130)(rng);
        ASSERT_EQ(our_pbkdf2(password, salt, iterations, length), ossl_pbkdf2(password, salt, iterations, length))
            << "case " << i << " password " << password.size() << " salt " << salt.size() << " iterations "
            << iterations << " length " << length;
    }
}

}  // namespace
