// Compact JSON writing: string escapes and the shortest round-trip number text.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "text/json_writer.hpp"

namespace {

std::string number(double v) {
    std::string out;
    e2e::json::write_number(out, v);
    return out;
}

std::string string_literal(std::string_view s) {
    std::string out;
    e2e::json::write_string(out, s);
    return out;
}

TEST(WriteString, EscapesOnlyQuotesBackslashesAndControls) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "\"\""},
        {"Camp", "\"Camp\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {std::string("\0\x01\x0b\x0e\x1f", 5), "\"\\u0000\\u0001\\u000b\\u000e\\u001f\""},
        {"/ \x7f caf\xc3\xa9 \xf0\x9f\x98\x80", "\"/ \x7f caf\xc3\xa9 \xf0\x9f\x98\x80\""},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(string_literal(text), expected);
}

TEST(WriteString, EscapesLandCorrectlyAroundWordBoundaries) {
    // Plain runs are scanned eight bytes at a time; put the escaped byte everywhere in a word.
    for (std::size_t prefix = 0; prefix < 20; ++prefix) {
        for (const char special : {'"', '\\', '\n', '\x01'}) {
            const std::string text = std::string(prefix, 'x') + special + std::string(prefix % 9, 'y');
            std::string expected = "\"";
            for (const char c : text) {
                switch (c) {
                    case '"': expected += "\\\""; break;
                    case '\\': expected += "\\\\"; break;
                    case '\n': expected += "\\n"; break;
                    case '\x01': expected += "\\u0001"; break;
                    default: expected += c;
                }
            }
            expected += '"';
            ASSERT_EQ(string_literal(text), expected) << prefix << " " << int(special);
        }
    }
    // Bytes just around the thresholds must pass untouched inside long runs.
    const std::string edges = "        \x20\x21\x23\x5b\x5d\x7f\x80\xff        ";
    EXPECT_EQ(string_literal(edges), "\"" + edges + "\"");
}

TEST(WriteNumber, PlainBetweenExponentsMinus5And15ScientificOutside) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::pair<double, const char*> cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {10.0, "10.0"},
        {51.5, "51.5"},
        {-0.09, "-0.09"},
        {0.1, "0.1"},
        {1.0 / 3, "0.3333333333333333"},
        {0.00001, "0.00001"},      // exponent -5: still plain
        {0.0001234, "0.0001234"},
        {0.000009999, "9.999e-6"},  // exponent -6
        {1e-6, "1e-6"},
        {1e15, "1000000000000000.0"},  // exponent 15: still plain
        {9.999999999999998e15, "9999999999999998.0"},
        {123456.789, "123456.789"},
        {1e16, "1e+16"},  // exponent 16
        {1.5e16, "1.5e+16"},
        {-2.5e-7, "-2.5e-7"},
        {1e21, "1e+21"},
        {1e100, "1e+100"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {9007199254740993.0, "9007199254740992.0"},
        {5e-324 * 3, "1.5e-323"},
        {std::nan(""), "null"},
        {inf, "null"},
        {-inf, "null"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(number(value), expected) << value;
}

// Digits and decimal exponent of written number text, trailing zeros dropped.
void digits_of(const std::string& text, std::string& digits, int& exponent) {
    std::string mantissa = text;
    int written_exponent = 0;
    if (const auto e = text.find_first_of("eE"); e != std::string::npos) {
        mantissa = text.substr(0, e);
        written_exponent = std::atoi(text.c_str() + e + 1);
    }
    if (!mantissa.empty() && mantissa[0] == '-') mantissa.erase(0, 1);
    const auto point = mantissa.find('.');
    const int integer_digits = static_cast<int>(point == std::string::npos ? mantissa.size() : point);
    if (point != std::string::npos) mantissa.erase(point, 1);
    std::size_t lead = 0;
    while (lead + 1 < mantissa.size() && mantissa[lead] == '0') ++lead;
    digits = mantissa.substr(lead);
    exponent = written_exponent + integer_digits - 1 - static_cast<int>(lead);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

// Correctly rounded scientific text with the given number of significant digits.
std::string rounded(double v, int significant) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*e", significant - 1, v);
    return buffer;
}

TEST(WriteNumber, ShortestDigitsThatReadBack) {
    // Random bit patterns (every magnitude, subnormals included) and short decimals. Each text
    // must read back exactly; no string one digit shorter may (the correctly rounded one and its
    // neighbours are the only candidates); and the digits must be the nearest of that length,
    // which the standard library's shortest formatting gives.
    std::mt19937_64 rng(2024);
    std::uniform_real_distribution<double> coordinate(-180, 180);
    for (int i = 0; i < 60000; ++i) {
        double v;
        if (i % 3 == 0) {
            v = std::round(coordinate(rng) * 1e5) / 1e5;
        } else {
            const std::uint64_t bits = rng();
            std::memcpy(&v, &bits, sizeof v);
            if (!std::isfinite(v)) continue;
        }
        const std::string text = number(v);
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
        if (v == 0) continue;

        std::string digits;
        int exponent;
        digits_of(text, digits, exponent);
        char oracle[64];
        const auto end = std::to_chars(oracle, oracle + sizeof oracle, v, std::chars_format::scientific).ptr;
        std::string oracle_digits;
        int oracle_exponent;
        digits_of(std::string(oracle, end), oracle_digits, oracle_exponent);
        ASSERT_EQ(digits, oracle_digits) << text;
        ASSERT_EQ(exponent, oracle_exponent) << text;

        const int shorter = static_cast<int>(digits.size()) - 1;
        if (shorter >= 1) {
            std::string near_digits;
            int near_exponent;
            digits_of(rounded(v, shorter), near_digits, near_exponent);
            const double unit = std::pow(10.0, near_exponent - shorter + 1);
            const double nearest = std::strtod(rounded(v, shorter).c_str(), nullptr);
            for (const double candidate : {nearest - unit, nearest, nearest + unit}) {
                ASSERT_NE(std::strtod(rounded(candidate, shorter).c_str(), nullptr), v) << text;
            }
        }
    }
}

TEST(WriteNumber, PowersOfTwoAndTheirNeighbours) {
    // Just below a power of two the gap to the next double halves, which shifts the shortest
    // digits; check every binary exponent.
    for (int e = -1074; e <= 1023; ++e) {
        const double p = std::ldexp(1.0, e);
        for (const double v : {p, std::nextafter(p, 0.0), std::nextafter(p, 2 * p)}) {
            if (!std::isfinite(v) || v == 0) continue;
            char oracle[64];
            const auto end = std::to_chars(oracle, oracle + sizeof oracle, v, std::chars_format::scientific).ptr;
            std::string a, b;
            int ea, eb;
            digits_of(number(v), a, ea);
            digits_of(std::string(oracle, end), b, eb);
            ASSERT_EQ(a, b) << e;
            ASSERT_EQ(ea, eb) << e;
        }
    }
}

}  // namespace
