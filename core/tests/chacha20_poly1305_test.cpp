// ChaCha20, Poly1305 and the ChaCha20-Poly1305 AEAD: RFC 8439 vectors, OpenSSL 3 as oracle.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include "primitives/chacha20.hpp"
#include "primitives/chacha20_poly1305.hpp"
#include "primitives/poly1305.hpp"

namespace {

using e2e::Bytes;
using e2e::ByteView;

// Parses hex vectors as written: two digits per byte, high nibble first, skipping any non-hex
// character, so "00 ff" gives the bytes 00 ff. An odd digit count fails the test and drops the
// last digit.
Bytes hex(std::string_view text) {
    Bytes out;
    int hi = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;  // spaces and line breaks of the transcribed vectors
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    EXPECT_EQ(hi, -1) << "odd number of hex digits";
    return out;
}

// The string's bytes, with no terminator.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Lowercase hex. Comparisons go through it so that a failing case prints readable bytes.
std::string to_hex(ByteView data) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : data) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string to_hex(const Bytes& data) { return to_hex(ByteView(data)); }

// Draws through an int distribution because uniform_int_distribution is not allowed for char-sized
// types. Each test seeds its own generator, so every run draws the same bytes.
Bytes random_bytes(std::mt19937& rng, std::size_t size) {
    Bytes out(size);
    std::uniform_int_distribution<int> byte(0, 255);
    for (auto& b : out) b = static_cast<std::uint8_t>(byte(rng));
    return out;
}

// Keys and nonces shared by several of the vector tables below.
const Bytes kSeqKey = hex("000102030405060708090a0b0c0d0e0f 101112131415161718191a1b1c1d1e1f");
const Bytes kZeroKey(32, 0);
const Bytes kZeroNonce(12, 0);
const Bytes kKeyOne = hex("0000000000000000000000000000000000000000000000000000000000000001");
const Bytes kKeyJabber = hex("1c9240a5eb55d38af333888604f6b5f0 473917c1402b80099dca5cbc207075c0");
const Bytes kNonceTwo = hex("000000000000000000000002");

// Plaintexts shared by the stream, MAC and AEAD vectors.
const std::string_view kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";
const std::string_view kSubmission =
    "Any submission to the IETF intended by the Contributor for publication as all or part of an IETF "
    "Internet-Draft or RFC and any statement made within the context of an IETF activity is considered "
    "an \"IETF Contribution\". Such statements include oral statements in IETF sessions, as well as "
    "written and electronic communications made at any time or place, which are addressed to";
const std::string_view kJabberwocky =
    "'Twas brillig, and the slithy toves\nDid gyre and gimble in the wabe:\nAll mimsy were the "
    "borogoves,\nAnd the mome raths outgrabe.";

// ---------------------------------------------------------------------------------------------
// ChaCha20

struct BlockCase {
    // A vector label that is printed with any failure.
    const char* name;
    Bytes key, nonce;
    std::uint32_t counter;
    Bytes expected;
};

// Each case gives a key, a nonce and a counter, together with the whole 64-byte output block.
TEST(ChaCha20, BlockVectors) {
    const BlockCase cases[] = {
        {"2.3.2", kSeqKey, hex("000000090000004a00000000"), 1,
         hex("10f1e7e4d13b5915500fdd1fa32071c4 c7d1f4c733c068030422aa9ac3d46c4e"
             "d2826446079faa0914c2d705d98b02a2 b5129cd1de164eb9cbd083e8a2503c4e")},
        {"A.1 #1", kZeroKey, kZeroNonce, 0,
         hex("76b8e0ada0f13d90405d6ae55386bd28 bdd219b8a08ded1aa836efcc8b770dc7"
             "da41597c5157488d7724e03fb8d84a37 6a43b8f41518a11cc387b669b2ee6586")},
        {"A.1 #2", kZeroKey, kZeroNonce, 1,
         hex("9f07e7be5551387a98ba977c732d080d cb0f29a048e3656912c6533e32ee7aed"
             "29b721769ce64e43d57133b074d839d5 31ed1f28510afb45ace10a1f4b794d6f")},
        {"A.1 #3", kKeyOne, kZeroNonce, 1,
         hex("3aeb5224ecf849929b9d828db1ced4dd 832025e8018b8160b82284f3c949aa5a"
             "8eca00bbb4a73bdad192b5c42f73f2fd 4e273644c8b36125a64addeb006c13a0")},
        {"A.1 #4", hex("00ff" + std::string(60, '0')), kZeroNonce, 2,
         hex("72d54dfbf12ec44b362692df94137f32 8fea8da73990265ec1bbbea1ae9af0ca"
             "13b25aa26cb4a648cb9b9d1be65b2c09 24a66c54d545ec1b7374f4872e99f096")},
        {"A.1 #5", kZeroKey, kNonceTwo, 0,
         hex("c2c64d378cd536374ae204b9ef933fcd 1a8b2288b3dfa49672ab765b54ee27c7"
             "8a970e0e955c14f3a88e741b97c286f7 5f8fc299e8148362fa198a39531bed6d")},
    };
    for (const auto& c : cases) {
        std::uint8_t block[64];
        // chacha20_block writes exactly one 64-byte block.
        e2e::chacha20_block(c.key.data(), c.nonce.data(), c.counter, block);
        EXPECT_EQ(to_hex(ByteView(block, 64)), to_hex(c.expected)) << c.name;
        // The same block through the stream path, alone and as the first of five.
        Bytes stream(5 * 64, 0);
        // XOR over zeros yields the keystream itself. At 320 bytes, the block comes out as the
        // first of a multi-block call, with the same pointer given as input and output.
        e2e::chacha20_xor(c.key.data(), c.nonce.data(), c.counter, stream.data(), stream.data(), stream.size());
        EXPECT_EQ(to_hex(ByteView(stream).first(64)), to_hex(c.expected)) << c.name;
    }
}

struct StreamCase {
    const char* name;
    Bytes key, nonce;
    std::uint32_t counter;
    Bytes plaintext, ciphertext;
};

// Encryption is XOR with the keystream from the given counter, so both a 64-byte plaintext and
// odd-length plaintexts are checked.
TEST(ChaCha20, EncryptionVectors) {
    const StreamCase cases[] = {
        {"2.4.2", kSeqKey, hex("000000000000004a00000000"), 1, text(kSunscreen),
         hex("6e2e359a2568f98041ba0728dd0d6981 e97e7aec1d4360c20a27afccfd9fae0b"
             "f91b65c5524733ab8f593dabcd62b357 1639d624e65152ab8f530c359f0861d8"
             "07ca0dbf500d6a6156a38e088a22b65e 52bc514d16ccf806818ce91ab7793736"
             "5af90bbf74a35be6b40b8eedf2785e42 874d")},
        {"A.2 #1", kZeroKey, kZeroNonce, 0, Bytes(64, 0),
         hex("76b8e0ada0f13d90405d6ae55386bd28 bdd219b8a08ded1aa836efcc8b770dc7"
             "da41597c5157488d7724e03fb8d84a37 6a43b8f41518a11cc387b669b2ee6586")},
        {"A.2 #2", kKeyOne, kNonceTwo, 1, text(kSubmission),
         hex("a3fbf07df3fa2fde4f376ca23e827370 41605d9f4f4f57bd8cff2c1d4b7955ec"
             "2a97948bd3722915c8f3d337f7d37005 0e9e96d647b7c39f56e031ca5eb6250d"
             "4042e02785ececfa4b4bb5e8ead0440e 20b6e8db09d881a7c6132f420e527950"
             "42bdfa7773d8a9051447b3291ce1411c 680465552aa6c405b7764d5e87bea85a"
             "d00f8449ed8f72d0d662ab052691ca66 424bc86d2df80ea41f43abf937d3259d"
             "c4b2d0dfb48a6c9139ddd7f76966e928 e635553ba76c5c879d7b35d49eb2e62b"
             "0871cdac638939e25e8a1e0ef9d5280f a8ca328b351c3c765989cbcf3daa8b6c"
             "cc3aaf9f3979c92b3720fc88dc95ed84 a1be059c6499b9fda236e7e818b04b0b"
             "c39c1e876b193bfe5569753f88128cc0 8aaa9b63d1a16f80ef2554d7189c411f"
             "5869ca52c5b83fa36ff216b9c1d30062 bebcfd2dc5bce0911934fda79a86f6e6"
             "98ced759c3ff9b6477338f3da4f9cd85 14ea9982ccafb341b2384dd902f3d1ab"
             "7ac61dd29c6f21ba5b862f3730e37cfd c4fd806c22f221")},
        {"A.2 #3", kKeyJabber, kNonceTwo, 42, text(kJabberwocky),
         hex("62e6347f95ed87a45ffae7426f27a1df 5fb69110044c0d73118effa95b01e5cf"
             "166d3df2d721caf9b21e5fb14c616871 fd84c54f9d65b283196c7fe4f60553eb"
             "f39c6402c42234e32a356b3e764312a6 1a55320557 16ead6962568f87d3f3f77"
             "04c6a8d1bcd1bf4d50d6154b6da731b1 87b58dfd728afa36757a797ac188d1")},
    };
    for (const auto& c : cases) {
        Bytes out(c.plaintext.size());
        e2e::chacha20_xor(c.key.data(), c.nonce.data(), c.counter, c.plaintext.data(), out.data(), out.size());
        EXPECT_EQ(to_hex(out), to_hex(c.ciphertext)) << c.name;
        // Applying the same key, nonce and counter again, in place, must restore the plaintext,
        // since XOR with the same keystream undoes itself.
        e2e::chacha20_xor(c.key.data(), c.nonce.data(), c.counter, out.data(), out.data(), out.size());
        EXPECT_EQ(out, c.plaintext) << c.name << " (in place, back)";
    }
}

// The wide (four-block) path, the single-block path and the byte tail agree with OpenSSL's
// ChaCha20 (16-byte IV = le32 counter || nonce) at every length up to 9 blocks + 3 bytes.
TEST(ChaCha20, StreamMatchesOpenSsl) {
    std::mt19937 rng(8439);
    // Sizes run from 0 through 579 bytes, so every tail length after 0 to 9 full blocks is
    // covered.
    for (std::size_t size = 0; size <= 9 * 64 + 3; ++size) {
        const Bytes key = random_bytes(rng, 32), nonce = random_bytes(rng, 12), in = random_bytes(rng, size);
        // Counters stay below 10^6, so the counter plus the ten blocks at most used never wraps
        // the 32-bit word, and behaviour on that wrap is never compared.
        const std::uint32_t counter = rng() % 1000000;
        Bytes iv(16);
        // OpenSSL's 16-byte IV is the counter in little-endian order, followed by the 12-byte
        // nonce.
        for (int i = 0; i < 4; ++i) iv[i] = static_cast<std::uint8_t>(counter >> (8 * i));
        std::copy(nonce.begin(), nonce.end(), iv.begin() + 4);
        // One spare byte keeps want.data() pointing at storage when size is 0; it is trimmed after
        // encryption.
        Bytes want(size + 1), got(size);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int len = 0;
        // The EVP calls return 1 on success.
        ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv.data()), 1);
        ASSERT_EQ(EVP_EncryptUpdate(ctx, want.data(), &len, in.data(), static_cast<int>(size)), 1);
        EVP_CIPHER_CTX_free(ctx);
        want.resize(size);
        e2e::chacha20_xor(key.data(), nonce.data(), counter, in.data(), got.data(), size);
        ASSERT_EQ(to_hex(got), to_hex(want)) << "size " << size;
    }
}

// ---------------------------------------------------------------------------------------------
// Poly1305

Bytes poly1305(ByteView key, ByteView message) {
    // A one-shot tag: a single update over the whole message, then the 16-byte result.
    Bytes tag(16);
    e2e::Poly1305 mac(key.data());
    mac.update(message);
    mac.finish(tag.data());
    return tag;
}

struct MacCase {
    const char* name;
    Bytes key, message, tag;
};

TEST(Poly1305, Vectors) {
    // 16-byte messages used by the edge-case vectors.
    const Bytes zeros16(16, 0), ones16(16, 0xff);
    const MacCase cases[] = {
        {"2.5.2", hex("85d6be7857556d337f4452fe42d506a8 0103808afb0db2fd4abff6af4149f51b"),
         text("Cryptographic Forum Research Group"), hex("a8061dc1305136c6c22b8baf0c0127a9")},
        {"A.3 #1", Bytes(32, 0), Bytes(64, 0), hex("00000000000000000000000000000000")},
        {"A.3 #2", hex("00000000000000000000000000000000 36e5f6b5c5e06070f0efca96227a863e"),
         text(kSubmission), hex("36e5f6b5c5e06070f0efca96227a863e")},
        {"A.3 #3", hex("36e5f6b5c5e06070f0efca96227a863e 00000000000000000000000000000000"),
         text(kSubmission), hex("f3477e7cd95417af89a6b8794c310cf0")},
        {"A.3 #4", kKeyJabber, text(kJabberwocky), hex("4541669a7eaaee61e708dc7cbcc5eb62")},
        // Partially reduced result not fully reduced.
        {"A.3 #5", hex("02000000000000000000000000000000 00000000000000000000000000000000"), ones16,
         hex("03000000000000000000000000000000")},
        // Adding s overflows modulo 2^128.
        {"A.3 #6", hex("02000000000000000000000000000000 ffffffffffffffffffffffffffffffff"),
         hex("02000000000000000000000000000000"), hex("03000000000000000000000000000000")},
        // Data limb all ones with a carry from the lower limb.
        {"A.3 #7", hex("01000000000000000000000000000000 00000000000000000000000000000000"),
         hex("ffffffffffffffffffffffffffffffff f0ffffffffffffffffffffffffffffff"
             "11000000000000000000000000000000"),
         hex("05000000000000000000000000000000")},
        // Polynomial result exactly 2^130 - 5.
        {"A.3 #8", hex("01000000000000000000000000000000 00000000000000000000000000000000"),
         hex("ffffffffffffffffffffffffffffffff fbfefefefefefefefefefefefefefefe"
             "01010101010101010101010101010101"),
         hex("00000000000000000000000000000000")},
        // Polynomial result exactly 2^130 - 6.
        {"A.3 #9", hex("02000000000000000000000000000000 00000000000000000000000000000000"),
         hex("fdffffffffffffffffffffffffffffff"), hex("faffffffffffffffffffffffffffffff")},
        // 5*H+L reduction with a 131-bit intermediate result.
        {"A.3 #10", hex("01000000000000000400000000000000 00000000000000000000000000000000"),
         hex("e33594d7505e43b90000000000000000 3394d7505e4379cd0100000000000000"
             "00000000000000000000000000000000 01000000000000000000000000000000"),
         hex("14000000000000005500000000000000")},
        // 5*H+L reduction with a 131-bit final result.
        {"A.3 #11", hex("01000000000000000400000000000000 00000000000000000000000000000000"),
         hex("e33594d7505e43b90000000000000000 3394d7505e4379cd0100000000000000"
             "00000000000000000000000000000000"),
         hex("13000000000000000000000000000000")},
    };
    for (const auto& c : cases) EXPECT_EQ(to_hex(poly1305(c.key, c.message)), to_hex(c.tag)) << c.name;
}

TEST(Poly1305, MatchesOpenSsl) {
    std::mt19937 rng(1305);
    // Every length from 0 to 300, so each remainder modulo the 16-byte block occurs many times.
    for (std::size_t size = 0; size <= 300; ++size) {
        Bytes key = random_bytes(rng, 32);
        const Bytes message = random_bytes(rng, size);
        if (size % 7 == 0) std::fill(key.begin(), key.begin() + 16, 0xff);  // largest clamped r
        std::uint8_t want[16];
        std::size_t want_len = 0;
        // OpenSSL 3's one-shot MAC call returns its output pointer, or null on failure.
        ASSERT_NE(EVP_Q_mac(nullptr, "POLY1305", nullptr, nullptr, nullptr, key.data(), key.size(),
                            message.data(), message.size(), want, sizeof want, &want_len),
                  nullptr);
        ASSERT_EQ(to_hex(poly1305(key, message)), to_hex(ByteView(want, 16))) << "size " << size;
    }
}

TEST(Poly1305, IncrementalEqualsOneShot) {
    std::mt19937 rng(42);
    // Lengths around the 16-byte block plus a few larger ones, with 0 included.
    for (std::size_t size : {0, 1, 15, 16, 17, 31, 32, 33, 100, 255, 256, 1000, 4097}) {
        const Bytes key = random_bytes(rng, 32), message = random_bytes(rng, size);
        const Bytes want = poly1305(key, message);
        for (int round = 0; round < 20; ++round) {
            e2e::Poly1305 mac(key.data());
            std::size_t at = 0;
            while (at < size) {
                // Pieces are 0 to 39 bytes long, empty updates included, and the last is trimmed
                // to end at the message end. Each of the 20 rounds splits the message differently.
                const std::size_t piece = std::min<std::size_t>(size - at, rng() % 40);
                mac.update(ByteView(message.data() + at, piece));
                at += piece;
            }
            Bytes tag(16);
            mac.finish(tag.data());
            ASSERT_EQ(to_hex(tag), to_hex(want)) << "size " << size << " round " << round;
        }
    }
}

// Section 2.6: the one-time key is the first 32 bytes of block 0.
TEST(Poly1305, KeyGenerationVectors) {
    const BlockCase cases[] = {
        {"2.6.2", hex("808182838485868788898a8b8c8d8e8f 909192939495969798999a9b9c9d9e9f"),
         hex("000000000001020304050607"), 0,
         hex("8ad5a08b905f81cc815040274ab29471 a833b637e3fd0da508dbb8e2fdd1a646")},
        {"A.4 #1", kZeroKey, kZeroNonce, 0,
         hex("76b8e0ada0f13d90405d6ae55386bd28 bdd219b8a08ded1aa836efcc8b770dc7")},
        {"A.4 #2", kKeyOne, kNonceTwo, 0,
         hex("ecfa254f845f647473d3cb140da9e876 06cb33066c447b87bc2666dde3fbb739")},
        {"A.4 #3", kKeyJabber, kNonceTwo, 0,
         hex("965e3bc6f9ec7ed9560808f4d229f94b 137ff275ca9b3fcbdd59deaad23310ae")},
    };
    for (const auto& c : cases) {
        std::uint8_t block[64];
        // Only the first 32 bytes of the block are compared.
        e2e::chacha20_block(c.key.data(), c.nonce.data(), c.counter, block);
        EXPECT_EQ(to_hex(ByteView(block, 32)), to_hex(c.expected)) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// AEAD

TEST(Aead, SealVector282) {
    const Bytes key = hex("808182838485868788898a8b8c8d8e8f 909192939495969798999a9b9c9d9e9f");
    // A 12-byte nonce written in two groups; the space is only layout for hex.
    const Bytes nonce = hex("07000000 4041424344454647");
    const Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
    const Bytes plaintext = text(kSunscreen);
    const Bytes expected = hex(
        "d31a8d34648e60db7b86afbc53ef7ec2 a4aded51296e08fea9e2b5a736ee62d6"
        "3dbea45e8ca9671282fafb69da92728b 1a71de0a9e060b2905d6a5b67ecd3b36"
        "92ddbd7f2d778b8c9803aee328091b58 fab324e4fad675945585808b4831d7bc"
        "3ff4def08e4b7a9de576d26586cec64b 6116"
        "1ae10b594f09e26a7e902ecbd0600691");  // tag
    // The output is the ciphertext followed by the tag, which is the layout aead_open expects
    // back.
    Bytes sealed(plaintext.size() + e2e::aead_tag_size);
    e2e::aead_seal(key.data(), nonce.data(), aad, plaintext, sealed.data());
    EXPECT_EQ(to_hex(sealed), to_hex(expected));
    Bytes opened(plaintext.size());
    // Opening the fresh output checks the tag path as well as the bytes.
    ASSERT_TRUE(e2e::aead_open(key.data(), nonce.data(), aad, sealed, opened.data()));
    EXPECT_EQ(opened, plaintext);
}

TEST(Aead, OpenVectorA5) {
    const Bytes nonce = hex("000000000102030405060708");
    const Bytes aad = hex("f33388860000000000004e91");
    const Bytes sealed = hex(
        "64a0861575861af460f062c79be643bd 5e805cfd345cf389f108670ac76c8cb2"
        "4c6cfc18755d43eea09ee94e382d26b0 bdb7b73c321b0100d4f03b7f355894cf"
        "332f830e710b97ce98c8a84abd0b9481 14ad176e008d33bd60f982b1ff37c855"
        "9797a06ef4f0ef61c186324e2b350638 3606907b6a7c02b0f9f6157b53c867e4"
        "b9166c767b804d46a59b5216cde7a4e9 9040c5a40433225ee282a1b0a06c523e"
        "af4534d7f83fa1155b0047718cbc546a 0d072b04b3564eea1b422273f548271a"
        "0bb2316053fa76991955ebd63159434e cebb4e466dae5a1073a6727627097a10"
        "49e617d91d361094fa68f0ff77987130 305beaba2eda04df997b714d6c6f2c29"
        "a6ad5cb4022b02709b"
        "eead9d67890cbb22392336fea1851f38");  // received tag
    const Bytes plaintext = text(
        "Internet-Drafts are draft documents valid for a maximum of six months and may be updated, "
        "replaced, or obsoleted by other documents at any time. It is inappropriate to use "
        "Internet-Drafts as reference material or to cite them other than as /\xe2\x80\x9cwork in "
        "progress./\xe2\x80\x9d");
    // 265 ciphertext bytes plus the 16-byte tag; opened is sized for the plaintext only.
    ASSERT_EQ(sealed.size(), 265u + 16u);
    Bytes opened(265);
    // This vector reuses kKeyJabber as its key.
    ASSERT_TRUE(e2e::aead_open(kKeyJabber.data(), nonce.data(), aad, sealed, opened.data()));
    // Compared as strings so that a mismatch prints as text.
    EXPECT_EQ(std::string(opened.begin(), opened.end()), std::string(plaintext.begin(), plaintext.end()));
}

// Differential against OpenSSL 3's EVP_chacha20_poly1305 both ways.
void check_against_openssl(std::mt19937& rng, std::size_t aad_size, std::size_t size) {
    // All inputs come from the caller's generator, so a failing case can be reproduced from the
    // seed and its place in the sequence.
    const Bytes key = random_bytes(rng, 32), nonce = random_bytes(rng, 12);
    const Bytes aad = random_bytes(rng, aad_size), plaintext = random_bytes(rng, size);

    Bytes want(size + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()), 1);
    if (aad_size > 0) {
        // With a null output buffer, EVP_EncryptUpdate takes AAD, which must come before the
        // plaintext. Zero-length steps are skipped.
        ASSERT_EQ(EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad_size)), 1);
    }
    if (size > 0) {
        ASSERT_EQ(EVP_EncryptUpdate(ctx, want.data(), &len, plaintext.data(), static_cast<int>(size)), 1);
    }
    ASSERT_EQ(EVP_EncryptFinal_ex(ctx, want.data() + size, &len), 1);
    // The tag is fetched after Final into the 16 bytes after the ciphertext, giving the same
    // ciphertext-then-tag layout as aead_seal.
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, want.data() + size), 1);
    EVP_CIPHER_CTX_free(ctx);

    Bytes sealed(size + 16);
    e2e::aead_seal(key.data(), nonce.data(), aad, plaintext, sealed.data());
    // ASSERT_TRUE on the vector comparison keeps large buffers out of the failure text.
    ASSERT_TRUE(sealed == want) << "seal differs: aad " << aad_size << " size " << size;

    Bytes opened(size);
    // The other direction: OpenSSL's output must open with aead_open.
    ASSERT_TRUE(e2e::aead_open(key.data(), nonce.data(), aad, want, opened.data()))
        << "aad " << aad_size << " size " << size;
    ASSERT_TRUE(opened == plaintext) << "aad " << aad_size << " size " << size;
}

TEST(Aead, MatchesOpenSsl) {
    std::mt19937 rng(20180601);
    // Payloads of up to 5000 bytes and AAD of up to 300.
    std::uniform_int_distribution<std::size_t> any_size(0, 5000), aad_size(0, 300);
    for (int i = 0; i < 200; ++i) check_against_openssl(rng, aad_size(rng), any_size(rng));
    // Around the 16-byte MAC blocks, the 64-byte ChaCha20 blocks and the 256-byte wide step.
    for (std::size_t base : {0u, 16u, 32u, 64u, 128u, 192u, 256u, 512u, 1024u}) {
        for (std::size_t delta = 0; delta < 3; ++delta) {
            // base >= delta keeps base - delta from wrapping below zero when base is 0. The AAD
            // size varies with base (base % 33) and with delta (0, 8 or 16).
            if (base >= delta) check_against_openssl(rng, base % 33, base - delta);
            check_against_openssl(rng, delta * 8, base + delta);
        }
    }
    // AAD of 0 to 33 bytes crosses both 16-byte padding steps of the AAD around a fixed 5-byte
    // message.
    for (std::size_t aad = 0; aad <= 33; ++aad) check_against_openssl(rng, aad, 5);
    // A message of 3 MiB plus 7 bytes, still within the int length that the EVP calls take.
    check_against_openssl(rng, 13, 3 * 1024 * 1024 + 7);
}

TEST(Aead, InPlace) {
    std::mt19937 rng(7);
    // Sizes run from empty through one block and its edges up to a long message.
    for (std::size_t size : {0, 1, 63, 64, 65, 300, 20000}) {
        const Bytes key = random_bytes(rng, 32), nonce = random_bytes(rng, 12), aad = random_bytes(rng, 9);
        const Bytes plaintext = random_bytes(rng, size);
        Bytes expected(size + 16);
        e2e::aead_seal(key.data(), nonce.data(), aad, plaintext, expected.data());
        // buffer holds the plaintext followed by room for the tag. Sealing reads its first size
        // bytes and writes over them from the same start.
        Bytes buffer = plaintext;
        buffer.resize(size + 16);
        e2e::aead_seal(key.data(), nonce.data(), aad, ByteView(buffer).first(size), buffer.data());
        ASSERT_EQ(buffer, expected) << size;
        // Opening in place must put the plaintext back at the start of buffer.
        ASSERT_TRUE(e2e::aead_open(key.data(), nonce.data(), aad, buffer, buffer.data())) << size;
        ASSERT_TRUE(std::equal(plaintext.begin(), plaintext.end(), buffer.begin())) << size;
    }
}

// Every single-bit flip of the ciphertext, the tag or the aad fails, and `out` is untouched.
TEST(Aead, TamperingIsRejectedWithoutOutput) {
    std::mt19937 rng(99);
    const Bytes key = random_bytes(rng, 32), nonce = random_bytes(rng, 12), aad = random_bytes(rng, 11);
    const Bytes plaintext = random_bytes(rng, 37);
    Bytes sealed(plaintext.size() + 16);
    e2e::aead_seal(key.data(), nonce.data(), aad, plaintext, sealed.data());
    // Eight bytes longer than the plaintext and filled with 0xa5, so a write past the plaintext
    // length would also show.
    const Bytes untouched(plaintext.size() + 8, 0xa5);

    // 37 ciphertext bytes plus 16 tag bytes give 424 single-bit flips, each opened into a fresh
    // copy of the sentinel.
    for (std::size_t bit = 0; bit < 8 * sealed.size(); ++bit) {
        Bytes bad = sealed;
        bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        Bytes out = untouched;
        ASSERT_FALSE(e2e::aead_open(key.data(), nonce.data(), aad, bad, out.data())) << "bit " << bit;
        ASSERT_EQ(out, untouched) << "bit " << bit;
    }
    // Each of the 88 bits of the 11-byte AAD.
    for (std::size_t bit = 0; bit < 8 * aad.size(); ++bit) {
        Bytes bad_aad = aad;
        bad_aad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        Bytes out = untouched;
        ASSERT_FALSE(e2e::aead_open(key.data(), nonce.data(), bad_aad, sealed, out.data())) << "aad bit " << bit;
        ASSERT_EQ(out, untouched);
    }
    Bytes wrong_nonce = nonce;
    // A nonce that differs in one bit of its last byte.
    wrong_nonce[11] ^= 1;
    Bytes out = untouched;
    EXPECT_FALSE(e2e::aead_open(key.data(), wrong_nonce.data(), aad, sealed, out.data()));
    EXPECT_EQ(out, untouched);
    // A truncated or extended input also fails.
    EXPECT_FALSE(e2e::aead_open(key.data(), nonce.data(), aad, ByteView(sealed).first(sealed.size() - 1), out.data()));
    // out is shared by the truncated and extended cases and is checked once after both.
    Bytes longer = sealed;
    longer.push_back(0);
    EXPECT_FALSE(e2e::aead_open(key.data(), nonce.data(), aad, longer, out.data()));
    EXPECT_EQ(out, untouched);
    // The untampered input opens.
    ASSERT_TRUE(e2e::aead_open(key.data(), nonce.data(), aad, sealed, out.data()));
    // Only the plaintext's 37 bytes are compared; the 8 sentinel bytes after them are not checked
    // here.
    EXPECT_TRUE(std::equal(plaintext.begin(), plaintext.end(), out.begin()));
}

TEST(Aead, ShortInputIsRejected) {
    // Every length from 0 to 15 is shorter than a tag and must be refused.
    const Bytes key(32, 1), nonce(12, 2), sealed(15, 0);
    for (std::size_t size = 0; size < 16; ++size) {
        std::uint8_t out[16];
        // The 0x5a sentinel shows any write into out.
        std::memset(out, 0x5a, sizeof out);
        EXPECT_FALSE(e2e::aead_open(key.data(), nonce.data(), {}, ByteView(sealed.data(), size), out)) << size;
        for (auto b : out) ASSERT_EQ(b, 0x5a);
    }
    // An empty message seals to its tag alone, and that opens.
    std::uint8_t tag[16];
    // With empty AAD and an empty plaintext, only the 16-byte tag is written.
    e2e::aead_seal(key.data(), nonce.data(), {}, {}, tag);
    // With nothing to decrypt, out is passed as nullptr.
    EXPECT_TRUE(e2e::aead_open(key.data(), nonce.data(), {}, ByteView(tag, 16), nullptr));
}

}  // namespace
