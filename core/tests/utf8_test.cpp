// UTF-8 checking: the well-formed byte sequences and the exact failure texts.
#include <gtest/gtest.h>

#include <string>

#include "text/utf8.hpp"

namespace {

std::string outcome(const std::string& bytes) {
    try {
        e2e::check_utf8(e2e::as_bytes(bytes));
        return "ok";
    } catch (const e2e::CoreError& e) {
        return e.what();
    }
}

struct Case {
    std::string bytes;
    std::string expected;
};

TEST(CheckUtf8, AcceptsWellFormedText) {
    const std::string texts[] = {
        "",
        "plain ascii",
        std::string("nul \0 inside", 12),
        "\xc2\x80\xdf\xbf",              // two-byte range ends
        "\xe0\xa0\x80\xed\x9f\xbf",      // after E0 from A0; after ED up to 9F
        "\xee\x80\x80\xef\xbf\xbf",      // up to U+FFFF
        "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",  // U+10000 and U+10FFFF
        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
    };
    for (const auto& t : texts) EXPECT_EQ(outcome(t), "ok") << t;
}

TEST(CheckUtf8, NamesTheBadSequenceAndItsValidPrefix) {
    const Case cases[] = {
        {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"ab\xbf", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong lead bytes
        {"\xc1\xbf", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xc2\x41", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // 80 not allowed after E0
        {"\xe0\x9f\xbf", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xe1\x80\x41", "invalid utf-8 sequence of 2 bytes from index 0"},
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogates
        {"\xf0\x8f\xbf\xbf", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
        {"\xf1\x80\x80\x41", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xf5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xc3\xa9\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
        {"\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 0"},
        {"\xe0", "incomplete utf-8 byte sequence from index 0"},
        // An invalid byte wins over the end of input.
        {"\xe0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.bytes), c.expected);
}

TEST(CheckUtf8, ReportsIndicesPastLongAsciiRuns) {
    // The ASCII run is skipped a word at a time; the index must still be exact wherever the
    // bad byte lands relative to the word boundaries.
    for (std::size_t prefix = 0; prefix < 40; ++prefix) {
        const std::string ascii(prefix, 'a');
        EXPECT_EQ(outcome(ascii + "\xff" + "bbbbbbbbbb"),
                  "invalid utf-8 sequence of 1 bytes from index " + std::to_string(prefix));
        EXPECT_EQ(outcome(ascii + "\xe2\x82"), "incomplete utf-8 byte sequence from index " + std::to_string(prefix));
        EXPECT_EQ(outcome(ascii + "\xc3\xa9" + ascii), "ok");
    }
}

TEST(CheckUtf8, AgreesWithACodePointDecoderOnEveryShortSequence) {
    // Every one- and two-byte input and every lead byte with two arbitrary followers, against
    // a decoder that rebuilds the code point and applies the Unicode limits.
    const auto reference = [](const std::string& s) -> std::string {
        std::size_t i = 0;
        while (i < s.size()) {
            const auto b0 = static_cast<unsigned char>(s[i]);
            std::size_t n = b0 < 0x80 ? 1 : b0 >= 0xc0 && b0 < 0xe0 ? 2 : b0 >= 0xe0 && b0 < 0xf0 ? 3
                          : b0 >= 0xf0 && b0 < 0xf8 ? 4 : 0;
            // Lead bytes that no completion can make valid (overlong or beyond U+10FFFF).
            if (n == 0 || b0 == 0xc0 || b0 == 0xc1 || b0 >= 0xf5) {
                return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
            }
            std::uint32_t cp = n == 1 ? b0 : b0 & (0x7f >> n);
            for (std::size_t k = 1; k < n; ++k) {
                if (i + k >= s.size()) {
                    return "incomplete utf-8 byte sequence from index " + std::to_string(i);
                }
                const auto b = static_cast<unsigned char>(s[i + k]);
                const std::uint32_t next = (cp << 6) | (b & 0x3f);
                // Smallest and largest code point any completion of these k+1 bytes could give.
                const std::uint32_t lowest = next << (6 * (n - k - 1));
                const std::uint32_t highest = lowest | ((1u << (6 * (n - k - 1))) - 1);
                const std::uint32_t min_for_length = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
                const bool continuation = (b & 0xc0) == 0x80;
                const bool can_be_valid = continuation && highest >= min_for_length && lowest <= 0x10ffff &&
                                          !(lowest >= 0xd800 && highest <= 0xdfff);
                if (!can_be_valid) {
                    return "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " + std::to_string(i);
                }
                cp = next;
            }
            i += n;
        }
        return "ok";
    };
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const std::string two{static_cast<char>(a), static_cast<char>(b)};
            ASSERT_EQ(outcome(two), reference(two)) << a << " " << b;
            if (a >= 0xe0) {
                for (const int c : {0x00, 0x41, 0x80, 0x9f, 0xa0, 0xbf, 0xc0}) {
                    const std::string three = two + static_cast<char>(c);
                    ASSERT_EQ(outcome(three), reference(three)) << a << " " << b << " " << c;
                }
            }
        }
    }
}

}  // namespace
