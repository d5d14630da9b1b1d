// Hex text: strict lowercase writing and the lenient chunk-by-chunk reading.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "text/hex.hpp"

namespace {

std::string hex_of(const e2e::Bytes& bytes) { return e2e::encode_hex(bytes); }

TEST(EncodeHex, WritesTwoLowercaseDigitsPerByteMostSignificantFirst) {
    EXPECT_EQ(e2e::encode_hex(e2e::Bytes{}), "");
    e2e::Bytes all(256);
    std::string expected;
    for (int i = 0; i < 256; ++i) {
        all[i] = static_cast<std::uint8_t>(i);
        static constexpr char digits[] = "0123456789abcdef";
        expected += digits[i >> 4];
        expected += digits[i & 15];
    }
    EXPECT_EQ(e2e::encode_hex(all), expected);
}

TEST(EncodeHex, EveryLengthAndAlignmentAgreesWithBytewiseWriting) {
    // The writer works on whole words and finishes bytewise; both paths must agree.
    std::mt19937 rng(7);
    e2e::Bytes data(70);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    for (std::size_t offset = 0; offset < 8; ++offset) {
        for (std::size_t length = 0; offset + length <= data.size(); ++length) {
            const e2e::ByteView view(data.data() + offset, length);
            std::string expected;
            char pair[3];
            for (const auto b : view) {
                std::snprintf(pair, sizeof pair, "%02x", b);
                expected += pair;
            }
            ASSERT_EQ(e2e::encode_hex(view), expected) << offset << " " << length;
        }
    }
}

struct DecodeCase {
    const char* text;
    const char* bytes_as_hex;
};

TEST(DecodeHex, ReadsChunksOfTwoAndSkipsThoseThatDoNotRead) {
    const DecodeCase cases[] = {
        {"", ""},
        {"ABcd", "abcd"},
        {"abc", "ab0c"},           // odd length: the last chunk has one character
        {"+f", "0f"},              // a plus sign and one digit read as a byte
        {"ab cd", "ab0d"},         // chunks "ab", " c", "d": the middle one is skipped
        {"\\xab", "ab"},           // leading \x removed
        {"\\x\\xab", "ab"},        // repeatedly
        {"ab\\xcd", "abcd"},       // only at the start: later "\x" is a chunk of its own, skipped
        {"\\x", ""},
        {"\\", ""},
        {"++", ""},
        {"+", ""},
        {"-1", ""},
        {" 1", ""},
        {"1 ", ""},
        {"g0ff", "ff"},
        {"0+", ""},
        {"+F+a+", "0f0a"},
        {"\xc3\xa9" "41", "41"},   // a chunk holding half of a two-byte character is skipped
        {"a\xc3\xa9", ""},         // "a" plus a lead byte, then a lone continuation byte
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex_of(e2e::decode_hex(c.text)), c.bytes_as_hex) << '"' << c.text << '"';
    }
}

TEST(DecodeHex, BadChunksInsideLongTextKeepLaterChunksInPlace) {
    // Long valid text takes the word-at-a-time path; one bad character must only drop its own
    // chunk, whichever position of the block it hits.
    std::mt19937 rng(11);
    e2e::Bytes bytes(40);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    const std::string good = e2e::encode_hex(bytes);
    ASSERT_EQ(e2e::decode_hex(good), bytes);
    for (std::size_t pos = 0; pos < good.size(); ++pos) {
        std::string text = good;
        text[pos] = 'z';
        e2e::Bytes expected = bytes;
        expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(pos / 2));
        ASSERT_EQ(e2e::decode_hex(text), expected) << pos;
    }
    std::string upper = good;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(e2e::decode_hex("\\x" + upper), bytes);
}

TEST(DecodeHex, RandomTextMatchesChunkRules) {
    // A direct reading of the chunk rules on text drawn from digits, signs, spaces and
    // non-ASCII bytes.
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    const std::string alphabet = "0123456789abcdefABCDEF+- x\\\xc3\xa9g";
    std::mt19937 rng(3);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const int length = static_cast<int>(rng() % 50);
        for (int i = 0; i < length; ++i) text += alphabet[rng() % alphabet.size()];
        if (rng() % 4 == 0) text = "\\x" + text;
        std::string_view rest = text;
        while (rest.size() >= 2 && rest.substr(0, 2) == "\\x") rest.remove_prefix(2);
        e2e::Bytes expected;
        for (std::size_t i = 0; i < rest.size(); i += 2) {
            const std::string_view chunk = rest.substr(i, 2);
            int value = -1;
            if (chunk.size() == 1) {
                value = digit(chunk[0]);
            } else if (chunk[0] == '+') {
                value = digit(chunk[1]);
            } else if (digit(chunk[0]) >= 0 && digit(chunk[1]) >= 0) {
                value = digit(chunk[0]) * 16 + digit(chunk[1]);
            }
            if (value >= 0) expected.push_back(static_cast<std::uint8_t>(value));
        }
        ASSERT_EQ(e2e::decode_hex(text), expected) << text;
    }
}

}  // namespace
