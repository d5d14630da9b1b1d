/*
 * Checks the library's X25519 scalar multiplication against fixed answers, an iterated chain, a
 * two-party exchange and OpenSSL as a reference. Small wrappers turn the raw-pointer calls
 * e2e::x25519 and e2e::x25519_base into functions over 32-byte arrays, and from_hex reads test
 * vectors into that same array type. The randomised tests draw keys from a fixed-seed generator,
 * so every run checks the same cases. The OpenSSL helpers own their handles through unique_ptr
 * deleters and report a refused derivation as an empty optional.
 */
#include "primitives/x25519.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string_view>

namespace {

using Key = std::array<std::uint8_t, 32>;

// Expects exactly 64 lowercase hex digits, two per byte, high nibble first: "a5" gives 10 << 4 | 5
// = 165. Any other length is reported as a test failure and yields all zeros rather than a partial
// key.
Key from_hex(std::string_view hex) {
    auto nibble = [](char c) -> std::uint8_t {
        if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
        return static_cast<std::uint8_t>(c - 'a' + 10);
    };
    Key out{};
    if (hex.size() != 64) {
        ADD_FAILURE() << "bad test vector length: " << hex;
        return out;
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
    }
    return out;
}

// Output goes into a fresh zeroed array; the inputs are const references, so a test can compare
// the scalar afterwards to see whether the call changed it.
Key x25519(const Key& scalar, const Key& u) {
    Key out{};
    e2e::x25519(out.data(), scalar.data(), u.data());
    return out;
}

Key x25519_base(const Key& scalar) {
    Key out{};
    e2e::x25519_base(out.data(), scalar.data());
    return out;
}

// The u-coordinate 9 in little-endian form, so only the first byte is set.
Key nine() {
    Key u{};
    u[0] = 9;
    return u;
}

const Key kZero{};

// OpenSSL as the reference implementation.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Returns null when OpenSSL rejects the raw bytes; callers check for that before use.
Pkey ossl_private(const Key& scalar) {
    return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), 32));
}

// Empty when OpenSSL refuses, which it does when the shared secret comes out all zero.
std::optional<Key> ossl_derive(const Key& scalar, const Key& u) {
    Pkey priv = ossl_private(scalar);
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u.data(), 32));
    if (!priv || !peer) {
        ADD_FAILURE() << "OpenSSL rejected a raw key";
        return std::nullopt;
    }
    Ctx ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
    Key out{};
    std::size_t len = out.size();
    // Peer validation is off so OpenSSL accepts any u, including non-canonical ones; the length
    // check keeps a short output from being compared as a full key.
    if (EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), /*validate_peer=*/0) != 1 ||
        EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32) {
        return std::nullopt;
    }
    return out;
}

// After reporting a failure it still returns the zeroed array, so the caller's comparison runs on
// a defined value.
Key ossl_public(const Key& scalar) {
    Pkey priv = ossl_private(scalar);
    Key out{};
    std::size_t len = out.size();
    if (!priv || EVP_PKEY_get_raw_public_key(priv.get(), out.data(), &len) != 1 || len != 32) {
        ADD_FAILURE() << "OpenSSL could not produce a public key";
    }
    return out;
}

TEST(X25519, KnownAnswers) {
    struct Case {
        const char* scalar;
        const char* u;
        const char* out;
    };
    const Case cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        // The top bit of this u is set and must be ignored.
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scalar);
        const Key scalar = from_hex(c.scalar);
        // The copy lets the test confirm that x25519 leaves the caller's scalar bytes unchanged.
        const Key copy = scalar;
        EXPECT_EQ(x25519(scalar, from_hex(c.u)), from_hex(c.out));
        EXPECT_EQ(scalar, copy);
    }
}

TEST(X25519, IteratedFromNine) {
    Key k = nine();
    Key u = nine();
    // Each round feeds the previous result back in: next = x25519(k, u), then u takes the old k
    // and k the new result. Round 1 is x25519(9, 9), checked on its own so a failure shows whether
    // the very first step already differs.
    for (int i = 1; i <= 1000; ++i) {
        const Key next = x25519(k, u);
        u = k;
        k = next;
        if (i == 1) {
            EXPECT_EQ(k, from_hex("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"));
        }
    }
    EXPECT_EQ(k, from_hex("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"));
}

TEST(X25519, DiffieHellman) {
    const Key alice = from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const Key bob = from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    // Each public key is that scalar times the base point; the exchange must reach the same shared
    // value in both directions.
    const Key alice_pub = x25519_base(alice);
    const Key bob_pub = x25519_base(bob);
    EXPECT_EQ(alice_pub, from_hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
    EXPECT_EQ(bob_pub, from_hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
    const Key shared = from_hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(x25519(alice, bob_pub), shared);
    EXPECT_EQ(x25519(bob, alice_pub), shared);
}

class X25519Random : public ::testing::Test {
protected:
    Key random_key() {
        Key k{};
        // Only the low byte of each 32-bit draw is kept; the seed 25519 makes the sequence, and so
        // every case, repeatable.
        for (auto& b : k) b = static_cast<std::uint8_t>(rng_());
        return k;
    }
    std::mt19937 rng_{25519};
};

// Random u keeps its random top bit, so about half the cases exercise the masking.
TEST_F(X25519Random, MatchesOpenSsl) {
    for (int i = 0; i < 300; ++i) {
        const Key scalar = random_key();
        const Key u = random_key();
        SCOPED_TRACE(i);
        const Key copy = scalar;

        const std::optional<Key> expected = ossl_derive(scalar, u);
        // A random u is not expected to give the all-zero result, so an empty answer here means
        // OpenSSL failed; ASSERT stops the test rather than compare against nothing.
        ASSERT_TRUE(expected.has_value());
        EXPECT_EQ(x25519(scalar, u), *expected);

        const Key pub = x25519_base(scalar);
        EXPECT_EQ(pub, ossl_public(scalar));
        // x25519_base must agree both with OpenSSL's public key and with a general multiplication
        // by u = 9.
        EXPECT_EQ(pub, x25519(scalar, nine()));
        EXPECT_EQ(scalar, copy);
    }
}

// u values outside [0, p) reduce to their residue; low-order residues give the all-zero
// output, which OpenSSL reports as a failed derivation.
TEST_F(X25519Random, NonCanonicalAndLowOrderU) {
    struct Case {
        const char* name;
        const char* u;
        const char* residue;
        bool low_order;
    };
    const Case cases[] = {
        {"p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
         "0000000000000000000000000000000000000000000000000000000000000000", true},
        {"p+1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
         "0100000000000000000000000000000000000000000000000000000000000000", true},
        {"p+2", "efffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
         "0200000000000000000000000000000000000000000000000000000000000000", false},
        {"2^255-1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
         "1200000000000000000000000000000000000000000000000000000000000000", false},
        {"2^256-1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
         "1200000000000000000000000000000000000000000000000000000000000000", false},
        {"9+2^255", "0900000000000000000000000000000000000000000000000000000000000080",
         "0900000000000000000000000000000000000000000000000000000000000000", false},
        {"p-1", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
         "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
        {"0", "0000000000000000000000000000000000000000000000000000000000000000",
         "0000000000000000000000000000000000000000000000000000000000000000", true},
    };
    for (const Case& c : cases) {
        // Eight random scalars per case, so the equality with the residue does not hinge on one
        // scalar.
        for (int i = 0; i < 8; ++i) {
            SCOPED_TRACE(::testing::Message() << c.name << " #" << i);
            const Key scalar = random_key();
            const Key u = from_hex(c.u);
            const Key got = x25519(scalar, u);
            // Feeding the raw u and its listed residue must give the same output.
            EXPECT_EQ(got, x25519(scalar, from_hex(c.residue)));
            if (c.low_order) {
                EXPECT_EQ(got, kZero);
            }
            const std::optional<Key> expected = ossl_derive(scalar, u);
            // When OpenSSL refuses, the only result accepted from the library is all zeros, the
            // same outcome the low-order cases require.
            if (expected) {
                EXPECT_EQ(got, *expected);
            } else {
                EXPECT_EQ(got, kZero);
            }
        }
    }
}

}  // namespace
