// Sealing and opening under a password in pieces, against the one-shot operations: the same file,
// the same plaintext, the same failures with the same texts, wherever the pieces are cut.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ops/password.hpp"
#include "ops/password_stream.hpp"
#include "primitives/chacha20_poly1305.hpp"
#include "text/hex.hpp"
#include "text/utf8.hpp"
#include "failure_of.hpp"

using namespace e2e;

namespace {

// Each byte keeps the low eight bits of one draw; a fixed seed makes every run the same.
Bytes random_bytes(std::mt19937& rng, std::size_t size) {
    Bytes out(size);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// Cut points of a text of `size`: pieces of `piece` bytes (0: random sizes from 0 to 300).
std::vector<std::size_t> piece_sizes(std::mt19937& rng, std::size_t size, std::size_t piece) {
    // The sizes always add up to size; with a fixed piece only the last one can be shorter.
    std::vector<std::size_t> sizes;
    for (std::size_t done = 0; done < size;) {
        std::size_t n = piece != 0 ? piece : rng() % 301;
        n = std::min(n, size - done);
        sizes.push_back(n);
        done += n;
    }
    // Puts one zero-length piece at a random place, even when size is 0, where the result is just
    // {0}; with a fixed piece, size 0 gives no pieces at all.
    if (piece == 0) sizes.insert(sizes.begin() + static_cast<long>(rng() % (sizes.size() + 1)), 0);  // an empty piece
    return sizes;
}

struct Sealed {
    std::string salt, ciphertext, nonce;
};

Sealed seal_in_pieces(ByteView plaintext, std::string_view password, const std::vector<std::size_t>& sizes) {
    // The sealer draws its salt and nonce when constructed, so both are read before any data is
    // fed in.
    PasswordSealer sealer(password);
    Sealed out{sealer.salt_hex(), "", sealer.nonce_hex()};
    std::size_t at = 0;
    for (std::size_t n : sizes) {
        // Each call may return any amount of hex; the file is all outputs joined in order.
        out.ciphertext += sealer.update(plaintext.subspan(at, n));
        at += n;
    }
    // Whatever finish returns closes the ciphertext; nothing may be fed in after it.
    out.ciphertext += sealer.finish();
    return out;
}

// The plaintext, or the failure's text.
std::string open_in_pieces(const std::string& ciphertext, const std::string& nonce, const std::string& salt,
                           std::string_view password, const std::vector<std::size_t>& sizes) {
    try {
        PasswordOpener opener(salt, nonce, password);
        // Text from update is kept only to be returned, and any failure, finish included, throws
        // before the function returns it.
        std::string held;  // unverified until finish returns
        std::size_t at = 0;
        for (std::size_t n : sizes) {
            // max_output gives the room one piece of n hex digits may need.
            Bytes out(PasswordOpener::max_output(n));
            out.resize(opener.update(std::string_view(ciphertext).substr(at, n), out.data()));
            held.append(out.begin(), out.end());
            at += n;
        }
        // The buffer handed to finish holds one byte: the hex reader can complete one last byte at
        // the end, as a lone trailing digit makes a byte in the one-shot reader.
        std::uint8_t last[1];
        const std::size_t n = opener.finish(last);
        held.append(reinterpret_cast<const char*>(last), n);
        return held;
    } catch (const CoreError& e) {
        // Failures become text with the same prefix as open_at_once, so both readers can be
        // compared as plain strings.
        return std::string("failed: ") + e.what();
    }
}

std::string open_at_once(const std::string& ciphertext, const std::string& nonce, const std::string& salt,
                         std::string_view password) {
    try {
        return decrypt_with_password(ciphertext, nonce, salt, password);
    } catch (const CoreError& e) {
        return std::string("failed: ") + e.what();
    }
}

// Byte-for-byte copy for printing a failing case.
std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

// The file is the one-shot construction's, byte for byte: ChaCha20-Poly1305 under the PBKDF2 key
// of the drawn salt, with the drawn nonce, over the whole document; and both openers read it.
TEST(PasswordStream, SealsWhatTheOneShotConstructionSealsWhereverCut) {
    // Fixed seed: the cut points and plaintexts repeat from run to run.
    std::mt19937 rng(7);
    struct Case {
        std::size_t size;
        std::size_t piece;
    };
    // Sizes sit on and around 16, 64 and 4096 bytes; a piece of 0 means random sizes with one
    // empty piece.
    const Case cases[] = {{0, 0},    {1, 1},    {15, 1},    {16, 16},   {17, 5},   {63, 64},   {64, 64},
                          {65, 64},  {127, 7},  {4095, 0},  {4096, 4096}, {4097, 4096}, {9000, 4097}, {70001, 13}};
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + ", pieces of " + std::to_string(c.piece));
        const Bytes plaintext = random_bytes(rng, c.size);
        const Sealed s = seal_in_pieces(plaintext, "pässword", piece_sizes(rng, c.size, c.piece));

        // Recomputes the key from the salt the sealer wrote, so the salt in the file is checked
        // along with the ciphertext.
        const Bytes key = derive_password_key("pässword", decode_hex(s.salt));
        const Bytes nonce = decode_hex(s.nonce);
        ASSERT_EQ(nonce.size(), aead_nonce_size);
        Bytes expected(c.size + aead_tag_size);
        // The one-shot AEAD over the whole plaintext, with no associated data, is what the joined
        // pieces must equal.
        aead_seal(key.data(), nonce.data(), {}, plaintext, expected.data());
        EXPECT_EQ(s.salt.size(), 32u);
        EXPECT_EQ(s.ciphertext, encode_hex(expected));

        // Random bytes are rarely UTF-8: the one-shot opener reads raw bytes through the AEAD alone.
        const Bytes key_again = derive_password_key("pässword", decode_hex(s.salt));
        Bytes opened(c.size);
        // Opened through the AEAD alone, since the password opener would refuse random bytes that
        // are not UTF-8.
        ASSERT_TRUE(aead_open(key_again.data(), nonce.data(), {}, decode_hex(s.ciphertext), opened.data()));
        EXPECT_EQ(opened, plaintext);
    }
}

TEST(PasswordStream, OpensWhatTheOneShotSealsWhereverCut) {
    std::mt19937 rng(11);
    const std::string document = R"({"name":"Café ☕","pins":[{"pin_id":"p","media":"00ff"}]})";
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{57}, std::size_t{5000}}) {
        std::string plain;
        while (plain.size() < size) plain += document;
        plain.resize(size);
        // A resize can cut "é" or "☕" mid-sequence; dropping everything from "Caf" on leaves valid
        // text.
        if (!is_utf8(as_bytes(plain))) plain.resize(plain.find("Caf"));  // no cut character
        const EncryptedOutput e = encrypt_with_password(plain, "pw");
        // Pieces of 1 or 3 hex digits split digit pairs; 0 gives random sizes.
        for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{31}, std::size_t{0}}) {
            SCOPED_TRACE("size " + std::to_string(size) + ", pieces of " + std::to_string(piece));
            // Pieces cut the hex text of the ciphertext, not its bytes.
            EXPECT_EQ(open_in_pieces(e.ciphertext, e.nonce, e.salt, "pw", piece_sizes(rng, e.ciphertext.size(), piece)),
                      plain);
        }
    }
}

// Texts the lenient reader takes or refuses, edits of the tag and of the ciphertext, wrong keys:
// opening in pieces gives what opening at once gives, plaintext or failure text alike.
TEST(PasswordStream, AgreesWithTheOneShotOnAlteredFiles) {
    // Fixed seed for the random cut points of the piece-of-0 runs.
    std::mt19937 rng(3);
    const std::string plain = R"({"name":"Trip","pins":[]})";
    const EncryptedOutput e = encrypt_with_password(plain, "hunter2");
    const std::string& ct = e.ciphertext;
    // Swaps one hex digit between '0' and '1', changing the decoded byte and keeping the text
    // valid hex.
    auto flip = [](std::string text, std::size_t at) {
        text[at] = text[at] == '0' ? '1' : '0';
        return text;
    };
    std::string upper = ct;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Non-UTF-8 plaintext under a valid tag: the failure names where, counting from the start.
    const std::string bad_utf8 = "{\"a\":\"" + std::string(3000, 'x') + "\xe2\x82\"}";
    // The bad sequence begins after 6 bytes of opening text and 3000 'x', at index 3006, well past
    // any single piece.
    const EncryptedOutput b = encrypt_with_password(bad_utf8, "hunter2");
    // Ends after three bytes of a four-byte sequence, so the text is only found incomplete at
    // finish: index 3.
    const EncryptedOutput cut = encrypt_with_password("ok \xf0\x9f\x98", "hunter2");

    struct Case {
        const char* name;
        std::string ciphertext, nonce, salt, password;
        const char* expected;  // nullptr: the plaintext
    };
    // The one-shot results are pinned here; each piece size must then reproduce whatever the
    // one-shot gave.
    const std::vector<Case> cases = {
        {"as sealed", ct, e.nonce, e.salt, "hunter2", nullptr},
        {"upper case", upper, e.nonce, e.salt, "hunter2", nullptr},
        {"\\x prefixes", "\\x\\x" + ct, e.nonce, "\\x" + e.salt, "hunter2", nullptr},
        {"a skipped chunk", ct.substr(0, 10) + "zz" + ct.substr(10), e.nonce, e.salt, "hunter2", nullptr},
        {"a lone + at the end", ct + "+", e.nonce, e.salt, "hunter2", nullptr},
        {"a +digit chunk", ct + "+7", e.nonce, e.salt, "hunter2", "aead::Error"},
        {"a lone digit after the tag", ct + "7", e.nonce, e.salt, "hunter2", "aead::Error"},
        {"wrong password", ct, e.nonce, e.salt, "hunter3", "aead::Error"},
        {"empty password", ct, e.nonce, e.salt, "", "aead::Error"},
        {"no salt", ct, e.nonce, "", "hunter2", "aead::Error"},
        {"tag flipped", flip(ct, ct.size() - 1), e.nonce, e.salt, "hunter2", "aead::Error"},
        {"ciphertext flipped", flip(ct, 0), e.nonce, e.salt, "hunter2", "aead::Error"},
        {"tag cut", ct.substr(0, ct.size() - 2), e.nonce, e.salt, "hunter2", "aead::Error"},
        {"a byte inserted", ct.substr(0, 4) + "00" + ct.substr(4), e.nonce, e.salt, "hunter2", "aead::Error"},
        {"tag alone, 15 bytes", ct.substr(ct.size() - 30), e.nonce, e.salt, "hunter2", "aead::Error"},
        {"empty ciphertext", "", e.nonce, e.salt, "hunter2", "aead::Error"},
        {"short nonce", ct, e.nonce.substr(2), e.salt, "hunter2", "aead::Error"},
        {"not UTF-8 inside", b.ciphertext, b.nonce, b.salt, "hunter2", "invalid utf-8 sequence of 2 bytes from index 3006"},
        {"cut UTF-8 at the end", cut.ciphertext, cut.nonce, cut.salt, "hunter2", "incomplete utf-8 byte sequence from index 3"},
    };
    // The one-shot result is checked first and then used as the reference for every cut.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string at_once = open_at_once(c.ciphertext, c.nonce, c.salt, c.password);
        EXPECT_EQ(at_once, c.expected ? std::string("failed: ") + c.expected : plain);
        for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{0}}) {
            EXPECT_EQ(open_in_pieces(c.ciphertext, c.nonce, c.salt, c.password, piece_sizes(rng, c.ciphertext.size(), piece)),
                      at_once)
                << "pieces of " << piece;
        }
    }
}

TEST(PasswordStream, TakesNothingAfterFinish) {
    PasswordSealer sealer("pw");
    sealer.finish();
    // Once finish has run, both further calls fail with the AEAD's text.
    EXPECT_EQ(failure_of([&] { sealer.update(as_bytes("more")); }), "aead::Error");
    EXPECT_EQ(failure_of([&] { sealer.finish(); }), "aead::Error");

    const EncryptedOutput e = encrypt_with_password("x", "pw");
    PasswordOpener opener(e.salt, e.nonce, "pw");
    std::uint8_t out[64];
    // The one-byte document arrives whole, so update writes the byte into out; finish has nothing
    // left and returns 0.
    opener.update(e.ciphertext, out);
    EXPECT_EQ(opener.finish(out), 0u);
    EXPECT_EQ(failure_of([&] { opener.update("00", out); }), "aead::Error");
    EXPECT_EQ(failure_of([&] { opener.finish(out); }), "aead::Error");
}

// The readers of pieces against the readers of the whole, on texts made to hit their edges.
TEST(PasswordStream, HexAndUtf8ReadersAgreeWithTheWholeTextReaders) {
    std::mt19937 rng(5);
    // Hex digits in both cases, plus the prefix characters and other bytes, so reading and
    // skipping both get exercised.
    const std::string hex_alphabet = "0123456789abcdefABCDEF\\x+z:";
    // Bytes around UTF-8's limits: ASCII, continuation bytes, lead bytes with the edges of their
    // allowed second bytes, and leads that are never valid.
    const std::uint8_t utf8_alphabet[] = {'a', 0x7f, 0x80, 0xbf, 0xc2, 0xdf, 0xe0, 0xa0, 0xed, 0x9f, 0xef,
                                          0xf0, 0x90, 0xf4, 0x8f, 0xf5, 0xc0};
    for (int round = 0; round < 3000; ++round) {
        const std::size_t size = rng() % 24;
        std::string text;
        for (std::size_t i = 0; i < size; ++i) text += hex_alphabet[rng() % hex_alphabet.size()];
        // Pieces of 1 to 4 can split a prefix between "\\" and "x", which the reader of pieces
        // must handle as the whole-text reader does.
        if (round % 3 == 0) text = "\\x\\x" + text;  // prefixes that pieces cut between "\\" and "x"
        if (round % 3 == 1) text = "\\x\\" + text;
        const auto sizes = piece_sizes(rng, text.size(), 1 + rng() % 4);
        HexDecoder decoder;
        Bytes got;
        std::size_t at = 0;
        for (std::size_t n : sizes) {
            // Room for n/2 + 1 bytes covers a piece that completes a pair left open by the piece
            // before.
            Bytes out(n / 2 + 1);
            out.resize(decoder.update(std::string_view(text).substr(at, n), out.data()));
            got.insert(got.end(), out.begin(), out.end());
            at += n;
        }
        std::uint8_t last[1];
        // A digit left over at the end can still make one byte, so finish gets a one-byte buffer.
        got.insert(got.end(), last, last + decoder.finish(last));
        ASSERT_EQ(got, decode_hex(text)) << text;

        Bytes bytes(rng() % 16);
        for (auto& byte : bytes) byte = utf8_alphabet[rng() % sizeof utf8_alphabet];
        Utf8Checker checker;
        at = 0;
        for (std::size_t n : piece_sizes(rng, bytes.size(), 1 + rng() % 3)) {
            // Sequences are split at random byte positions, across lead and continuation bytes.
            checker.update(ByteView(bytes).subspan(at, n));
            at += n;
        }
        // The checker of pieces must fail with the same text as check_utf8 on the whole, or not
        // fail when it does not.
        ASSERT_EQ(failure_of([&] { checker.finish(); }), failure_of([&] { check_utf8(bytes); })) << as_text(bytes);
    }
}
