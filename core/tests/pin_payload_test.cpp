// Pin plaintext: the compact writer and the reader's results and positioned failures.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "text/pin_payload.hpp"
#include "text/utf8.hpp"

namespace {

// Returns the CoreError message from reading text. If reading succeeds it returns the marker
// "(read)" instead, so a comparison against an expected message still fails.
std::string failure(std::string_view text) {
    try {
        e2e::read_pin_payload(text);
    } catch (const e2e::CoreError& e) {
        return e.what();
    }
    return "(read)";
}

// SCOPED_TRACE attaches the input to any failing assertion. The signbit check is needed because
// EXPECT_EQ treats -0.0 and 0.0 as equal, so only this catches a lost sign on lat, as in the "-0"
// case.
void expect_pin(std::string_view text, const e2e::PinOutput& expected) {
    SCOPED_TRACE(std::string(text));
    e2e::PinOutput pin;
    ASSERT_NO_THROW(pin = e2e::read_pin_payload(text));
    EXPECT_EQ(pin.title, expected.title);
    EXPECT_EQ(pin.note, expected.note);
    EXPECT_EQ(std::signbit(pin.lat), std::signbit(expected.lat));
    EXPECT_EQ(pin.lat, expected.lat);
    EXPECT_EQ(pin.lng, expected.lng);
    EXPECT_EQ(pin.color, expected.color);
}

// Members come out sorted by key bytes with no whitespace, so the 67-byte string is the whole
// expected output.
TEST(WritePinPayload, MembersInByteOrderCompact) {
    const std::string text = e2e::write_pin_payload("Camp", "", 51.5, -0.09, "#2563eb");
    EXPECT_EQ(text, R"({"color":"#2563eb","lat":51.5,"lng":-0.09,"note":"","title":"Camp"})");
    EXPECT_EQ(text.size(), 67u);
    EXPECT_EQ(e2e::write_pin_payload("a\"\n\xc3\xa9", "\x01/", 10, 1e-7, ""),
              "{\"color\":\"\",\"lat\":10.0,\"lng\":1e-7,\"note\":\"\\u0001/\",\"title\":\"a\\\"\\n\xc3\xa9\"}");
    // Values JSON cannot hold, NaN and negative infinity here, are written as null.
    EXPECT_EQ(e2e::write_pin_payload("", "", std::nan(""), -std::numeric_limits<double>::infinity(), "x"),
              R"({"color":"x","lat":null,"lng":null,"note":"","title":""})");
}

TEST(ReadPinPayload, ObjectsArraysAndDefaults) {
    // The color used when an object or array gives none.
    const std::string d(e2e::default_pin_color);
    expect_pin(R"({"color":"#2563eb","lat":51.5,"lng":-0.09,"note":"","title":"Camp"})",
               {"Camp", "", 51.5, -0.09, "#2563eb"});
    // An object without "color" still reads, taking the default color; the other four members are
    // required.
    expect_pin(R"({"title":"t","note":"n","lat":1,"lng":2})", {"t", "n", 1, 2, d});
    // Whitespace is allowed around every token and around the whole value, in the same four kinds
    // JSON allows.
    expect_pin(" \t\r\n{ \"lng\" : 2 , \"lat\" : 1e2 , \"note\" : \"n\" , \"title\" : \"t\" }\n ",
               {"t", "n", 100, 2, d});
    // An unknown member is skipped whatever it nests. "-0" keeps its sign, which the signbit check
    // in expect_pin verifies.
    expect_pin(R"({"title":"t","extra":{"deep":[1,-2.5e9,"s",true,false,null,{}]},"note":"n","lat":-0,"lng":0.1})",
               {"t", "n", -0.0, 0.1, d});
    // 1e999 sits in an unknown member, so it is skipped without the range check that rejects 1e400
    // as lat. The 23-digit integer is read as a rounded double.
    expect_pin(R"({"title":"t","note":"n","lat":1E+2,"lng":12345678901234567890123,"big":1e999})",
               {"t", "n", 100, 12345678901234567890123.0, d});
    // The array form is positional: title, note, lat, lng, then an optional color.
    expect_pin(R"(["t","n",1,2])", {"t", "n", 1, 2, d});
    expect_pin(R"([ "t" , "n" , 1.5 , -2 , "red" ])", {"t", "n", 1.5, -2, "red"});
    // Escapes, surrogate pairs and raw non-ASCII text.
    expect_pin(R"({"title":"\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00","note":"caf)" "\xc3\xa9" R"(","lat":0,"lng":0})",
               {"\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80", "caf\xc3\xa9", 0, 0, d});
    // Numbers are read correctly rounded, whatever their length.
    expect_pin(R"(["","",0.1000000000000000055511151231257827,2.2250738585072011e-308])",
               {"", "", 0.1, 2.2250738585072011e-308, d});
    // Underflow rounds to zero and keeps the sign, while overflow fails as "number out of range".
    expect_pin(R"(["","",1e-400,-1e-99999999999])", {"", "", 0, -0.0, d});
}

TEST(ReadPinPayload, NumbersAreCorrectlyRounded) {
    // Decimal text of every length around the 19-digit limit of the exact path, including
    // halfway cases between neighbouring doubles, against the C library's correctly rounded reading.
    std::mt19937_64 rng(77);
    // Puts number in the lat position of the array form and requires exact equality with strtod,
    // so a one-ulp difference fails.
    const auto check = [](const std::string& number) {
        const std::string text = "[\"\",\"\"," + number + ",0]";
        const double expected = std::strtod(number.c_str(), nullptr);
        e2e::PinOutput pin;
        ASSERT_NO_THROW(pin = e2e::read_pin_payload(text)) << number;
        ASSERT_EQ(pin.lat, expected) << number;
    };
    for (int i = 0; i < 20000; ++i) {
        // Lengths 1 to 24 digits straddle the 19-digit limit named above.
        const int digits = 1 + static_cast<int>(rng() % 24);
        std::string mantissa;
        for (int k = 0; k < digits; ++k) mantissa += static_cast<char>('0' + rng() % 10);
        // A point equal to digits means no fraction part is added.
        const int point = static_cast<int>(rng() % (digits + 1));
        std::string number = mantissa.substr(0, point) + (point < digits ? "." + mantissa.substr(point) : "");
        // A leading point gets a "0" in front, since JSON needs a digit before the point.
        if (number[0] == '.') number = "0" + number;
        if (number.size() > 1 && number[0] == '0' && number[1] != '.') continue;  // not JSON
        // Half the cases get an exponent in -30..29.
        if (rng() % 2) number += "e" + std::to_string(static_cast<int>(rng() % 60) - 30);
        check(number);
    }
    // Integers exactly halfway between neighbouring doubles (and one either side), where only
    // the last bit decides and ties go to the even mantissa.
    for (int i = 0; i < 20000; ++i) {
        const int bits = 54 + static_cast<int>(rng() % 11);  // 54..64-bit integers
        // The gap between neighbouring doubles for a bits-bit integer: bits=54 gives 1<<1 = 2.
        const std::uint64_t spacing = 1ull << (bits - 53);
        // A 53-bit mantissa with its top bit set, shifted up by bits-53, is exactly representable
        // and lies in [2^(bits-1), 2^bits). Even at bits=64 it still fits in uint64_t.
        const std::uint64_t below = ((1ull << 52) + rng() % (1ull << 52)) << (bits - 53);
        const std::uint64_t halfway = below + spacing / 2;
        for (const std::uint64_t n : {halfway - 1, halfway, halfway + 1}) {
            // The ".0" spelling reads the same integer. The "e-3" spelling scales the same digits
            // down, exercising the reader on the same long digit strings with a different
            // exponent.
            check(std::to_string(n) + ".0");
            check(std::to_string(n) + "e-3");
        }
    }
}

// The reported column is that of the value's last character. For {"lat":"51.5"} the closing quote
// is column 13. A top-level value of the wrong kind reports its own end in the same way.
TEST(ReadPinPayload, WrongTypesNameTheValueAndEndAtIt) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"lat":"51.5"})", "invalid type: string \"51.5\", expected f64 at line 1 column 13"},
        {R"({"lat":null})", "invalid type: null, expected f64 at line 1 column 11"},
        {R"({"lat":true})", "invalid type: boolean `true`, expected f64 at line 1 column 11"},
        {R"({"lng":[1, 2]})", "invalid type: sequence, expected f64 at line 1 column 13"},
        {R"({"title":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
        {R"({"title":-5})", "invalid type: integer `-5`, expected a string at line 1 column 11"},
        {R"({"title":-0})", "invalid type: floating point `-0.0`, expected a string at line 1 column 11"},
        {R"({"title":1.5})", "invalid type: floating point `1.5`, expected a string at line 1 column 12"},
        {R"({"title":1e2})", "invalid type: floating point `100.0`, expected a string at line 1 column 12"},
        {R"({"title":false})", "invalid type: boolean `false`, expected a string at line 1 column 14"},
        {R"({"note": {"a":1} })", "invalid type: map, expected a string at line 1 column 16"},
        {R"({"color":null})", "invalid type: null, expected a string at line 1 column 13"},
        {R"("x")", "invalid type: string \"x\", expected struct PinOutput at line 1 column 3"},
        {R"("a\"b\n")", "invalid type: string \"a\\\"b\\n\", expected struct PinOutput at line 1 column 8"},
        {"\n 42", "invalid type: integer `42`, expected struct PinOutput at line 2 column 3"},
        {"null", "invalid type: null, expected struct PinOutput at line 1 column 4"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(failure(text), expected) << text;
}

// Missing fields and wrong lengths are reported at the closing bracket; for {"title":"a"} that is
// column 13. A duplicate is reported at the end of the repeated key, column 14 in
// {"lat":1,"lat":2}. A sixth array element fails as "trailing characters" at its own first
// character, column 18.
TEST(ReadPinPayload, MissingDuplicateAndLengthFailuresArePlacedAfterTheContainer) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"title":"a"})", "missing field `note` at line 1 column 13"},
        {R"({})", "missing field `title` at line 1 column 2"},
        {"{\"note\":\"\",\"lat\":1,\"lng\":2,\"color\":\"c\"\n}", "missing field `title` at line 2 column 1"},
        {R"({"title":"","note":"","lng":2})", "missing field `lat` at line 1 column 30"},
        {R"({"title":"","note":"","lat":2})", "missing field `lng` at line 1 column 30"},
        {R"({"lat":1,"lat":2})", "duplicate field `lat` at line 1 column 14"},
        {R"({"color":"a","x":1,"x":2,"color":"b"})", "duplicate field `color` at line 1 column 32"},
        {R"([])", "invalid length 0, expected struct PinOutput with 5 elements at line 1 column 2"},
        {R"(["a","b",1])", "invalid length 3, expected struct PinOutput with 5 elements at line 1 column 11"},
        {R"(["a","b",1,2,"c",3])", "trailing characters at line 1 column 18"},
        {R"(["a","b",1,2,"c",])", "trailing comma at line 1 column 18"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(failure(text), expected) << text;
}

TEST(ReadPinPayload, SyntaxErrors) {
    // Columns count from 1 at the last character consumed. Empty input therefore reports column 0,
    // and three spaces report column 3.
    const std::pair<std::string, std::string> cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {R"({"title":"a","note":"","lat":1,"lng":2} x)", "trailing characters at line 1 column 41"},
        {R"({"title":"a",})", "trailing comma at line 1 column 14"},
        {R"({"title" "a"})", "expected `:` at line 1 column 10"},
        {R"({"title":"a" "note":""})", "expected `,` or `}` at line 1 column 14"},
        {R"({title:1})", "key must be a string at line 1 column 2"},
        {R"({"title":"a)", "EOF while parsing a string at line 1 column 11"},
        {R"({"title":"a\x"})", "invalid escape at line 1 column 13"},
        {R"({"title":"\u12G4"})", "invalid escape at line 1 column 15"},
        {R"({"title":"\uDC00"})", "lone leading surrogate in hex escape at line 1 column 16"},
        {R"({"title":"\uD800x"})", "unexpected end of hex escape at line 1 column 17"},
        {std::string("{\"title\":\"a\x01\"}"), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
        {R"({"lat":01})", "invalid number at line 1 column 9"},
        {R"({"lat":1.})", "invalid number at line 1 column 10"},
        {R"({"lat":-})", "invalid number at line 1 column 9"},
        {R"({"lat":1e})", "invalid number at line 1 column 10"},
        {R"({"lat":1e400})", "number out of range at line 1 column 12"},
        {R"({"lat":-1e99999999999})", "number out of range at line 1 column 20"},
        {R"({"lat":nul})", "expected ident at line 1 column 11"},
        {R"({"x":[1,]})", "expected value at line 1 column 9"},
        {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
        {R"({"title":"a")", "EOF while parsing an object at line 1 column 12"},
        {R"(["a")", "EOF while parsing a list at line 1 column 4"},
        {"{\n\"lat\":\n  x}", "expected value at line 3 column 3"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(failure(text), expected) << text;
}

TEST(ReadPinPayload, DepthIsBoundedWithoutRecursion) {
    // Unknown members may nest, but only so deep; far deeper input fails the same way.
    const auto nested = [](int depth) {
        // The unknown member "x" starts at column 45 of the prefix, so the first '[' is at column
        // 45.
        return R"({"title":"t","note":"n","lat":1,"lng":2,"x":)" + std::string(depth, '[') + std::string(depth, ']') +
               "}";
    };
    // 126 arrays inside the outer object are accepted.
    EXPECT_NO_THROW(e2e::read_pin_payload(nested(126)));
    // With 127 arrays, the 127th '[' at column 44+127=171 is where the limit is reached.
    EXPECT_EQ(failure(nested(127)), "recursion limit exceeded at line 1 column 171");
    // A million levels must fail with the same message instead of exhausting the stack.
    EXPECT_NE(failure(nested(1000000)).find("recursion limit exceeded"), std::string::npos);
    // The limit also applies when the nested arrays are the top-level value itself.
    EXPECT_NE(failure(std::string(1000000, '[')).find("recursion limit exceeded"), std::string::npos);
}

TEST(ReadPinPayload, WrittenPinsReadBackUnchanged) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> angle(-180, 180);
    // Pieces cover characters the writer must escape (quote, backslash, newline, control bytes)
    // and ones it may write raw ("/", DEL, space). They also include two- and four-byte UTF-8
    // sequences.
    const std::string pieces[] = {"", "a", "\"", "\\", "\n", "\x01", "\x1f", "/", "\x7f", "\xc3\xa9", "\xf0\x9f\x98\x80", " "};
    for (int i = 0; i < 2000; ++i) {
        std::string title, note;
        for (int k = 0; k < 6; ++k) {
            title += pieces[rng() % std::size(pieces)];
            note += pieces[rng() % std::size(pieces)];
        }
        // Odd iterations use plain angles. Even ones scale an angle by 2^-1000 to 2^999, reaching
        // tiny and huge magnitudes whose written digits must still read back to the identical
        // double.
        const double lat = i % 2 ? angle(rng) : std::ldexp(angle(rng), static_cast<int>(rng() % 2000) - 1000);
        const double lng = angle(rng);
        const std::string text = e2e::write_pin_payload(title, note, lat, lng, "#abcdef");
        // Whatever the escaping, the writer's output is valid UTF-8.
        ASSERT_NO_THROW(e2e::check_utf8(e2e::as_bytes(text)));
        // Exact equality with the inputs shows the writer's number text and escapes read back
        // without loss.
        expect_pin(text, {title, note, lat, lng, "#abcdef"});
    }
}

}  // namespace
