// Run under valgrind memcheck: every secret input is marked undefined, so any branch or memory
// address computed from it is reported as a use of uninitialised memory. Results are marked
// defined again before anything looks at them. Exit status 0 and no reports mean constant time.
#include <valgrind/memcheck.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "primitives/chacha20_poly1305.hpp"
#include "primitives/ct.hpp"
#include "primitives/hmac_sha256.hpp"
#include "primitives/x25519.hpp"
#include "text/hex.hpp"

namespace {

template <class T>
void secret(T& value) { VALGRIND_MAKE_MEM_UNDEFINED(&value, sizeof value); }
void secret(std::vector<std::uint8_t>& v) { VALGRIND_MAKE_MEM_UNDEFINED(v.data(), v.size()); }
void reveal(void* p, std::size_t n) { VALGRIND_MAKE_MEM_DEFINED(p, n); }

std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 31);
    return v;
}

}  // namespace

int main() {
    // X25519 with a secret scalar, against the base point and another public point.
    std::uint8_t scalar[32], point[32], out[32];
    for (int i = 0; i < 32; ++i) scalar[i] = static_cast<std::uint8_t>(i * 7 + 1), point[i] = static_cast<std::uint8_t>(i * 3 + 9);
    secret(scalar);
    e2e::x25519_base(out, scalar);
    reveal(out, sizeof out);
    e2e::x25519(out, scalar, point);
    reveal(out, sizeof out);

    // The low-order test on a shared secret, an ordinary one and an all-zero one: only the
    // verdict may be read.
    const std::uint8_t zero_point[32] = {};
    for (const std::uint8_t* u : {static_cast<const std::uint8_t*>(point), zero_point}) {
        secret(scalar);
        e2e::x25519(out, scalar, u);
        std::uint32_t low_order = e2e::ct::is_zero(out, sizeof out);
        reveal(&low_order, sizeof low_order);
        reveal(out, sizeof out);
        if (low_order != (u == zero_point)) { std::puts("low-order verdict wrong"); return 1; }
    }

    // The AEAD with a secret key and plaintext; opening declassifies only the tag verdict.
    std::uint8_t key[32], nonce[12] = {1, 2, 3};
    for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(0xa0 + i);
    for (std::size_t size : {0u, 15u, 64u, 300u, 4099u}) {
        auto plaintext = filled(size, 5);
        auto aad = filled(size % 40, 9);
        std::vector<std::uint8_t> sealed(size + 16), opened(size);
        secret(key);
        secret(plaintext);
        e2e::aead_seal(key, nonce, aad, plaintext, sealed.data());
        reveal(sealed.data(), sealed.size());
        secret(key);
        const bool ok = e2e::aead_open(key, nonce, aad, sealed, opened.data());
        reveal(opened.data(), opened.size());
        if (!ok) { std::puts("open failed"); return 1; }
        sealed[0] ^= 1;
        secret(key);
        if (e2e::aead_open(key, nonce, aad, sealed, opened.data())) { std::puts("forgery opened"); return 1; }
    }

    // The same AEAD in pieces of odd sizes (a key stream block carried between them): sealing and
    // opening touch no address and take no branch that the key or the plaintext decide.
    for (std::size_t size : {0u, 15u, 300u, 4099u}) {
        auto plaintext = filled(size, 7);
        std::vector<std::uint8_t> sealed(size + 16), opened(size);
        secret(key);
        secret(plaintext);
        {
            e2e::AeadStream stream(key, nonce);
            for (std::size_t at = 0; at < size; at += 37) stream.seal(plaintext.data() + at, sealed.data() + at, std::min<std::size_t>(37, size - at));
            stream.finish(sealed.data() + size);
        }
        reveal(sealed.data(), sealed.size());
        secret(key);
        e2e::AeadStream stream(key, nonce);
        for (std::size_t at = 0; at < size; at += 101) stream.open(sealed.data() + at, opened.data() + at, std::min<std::size_t>(101, size - at));
        const bool ok = stream.verify(sealed.data() + size);
        reveal(opened.data(), opened.size());
        if (!ok) { std::puts("stream open failed"); return 1; }
    }

    // HMAC with a secret key and a secret message, keys shorter and longer than a block.
    for (std::size_t key_size : {16u, 64u, 100u}) {
        auto hkey = filled(key_size, 3);
        auto message = filled(200, 4);
        secret(hkey);
        secret(message);
        auto mac = e2e::hmac_sha256(hkey, message);
        reveal(mac.data(), mac.size());
    }

    // Secret keys are stored as hex text: writing it must not index a table by the secret.
    auto secret_key = filled(32, 77);
    secret(secret_key);
    std::string hex = e2e::encode_hex(secret_key);
    reveal(hex.data(), hex.size());

    std::puts("constant time: no secret-dependent branch or address");
    return 0;
}
