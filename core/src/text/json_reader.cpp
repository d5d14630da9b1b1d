/*
 * Implements the JSON Reader: a cursor (pos_) over a string_view that peek(), next() and discard()
 * move, with fail() and fail_peek() keeping only the first error and its position. parse_string
 * copies plain runs and decodes escapes, including surrogate pairs, to UTF-8. parse_number checks
 * the grammar, records the digit ranges as offsets into the text and classifies the number;
 * decimal_to_double then rounds it exactly, through BigUint midpoint comparisons or strtod.
 * skip_value walks any value without recursion, keeping a string of open brackets. Callers must
 * position the cursor first: after the opening quote for parse_string, at '-' or a digit for
 * parse_number.
 */
#include "text/json_reader.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "text/big_uint.hpp"

namespace e2e::json {
namespace {

// Takes an int so peek()/next() results can be passed directly; -1 (end of text) is never a digit.
inline bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }

// Returns 0..15 for either letter case and -1 otherwise, including for -1 at the end of text;
// parse_hex4 fails on the negative result.
int hex_value(int c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Encodes by range into 1 to 4 bytes, e.g. U+00E9 is below 0x800, so it becomes 0xc0|0x03 = 0xc3
// then 0x80|0x29 = 0xa9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

// Powers of ten that doubles hold exactly.
constexpr double exact_pow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Sign of w × 10^e − b × 2^e2, exactly.
int compare_decimal_binary(std::uint64_t w, int e, std::uint64_t b, int e2) noexcept {
    detail::BigUint lhs(w);
    detail::BigUint rhs(b);
    // Move the powers of five to whichever side keeps both sides integers.
    if (e >= 0) {
        lhs.multiply_pow5(e);
    } else {
        rhs.multiply_pow5(-e);
    }
    // Both sides get shifted up to the smaller binary exponent. Example w=3, e=-1, b=5, e2=-3: rhs
    // becomes 25, common is -3, lhs shifts by 2 to 12, rhs by 0, and 12 < 25 matches 0.3 < 0.625.
    const int common = e < e2 ? e : e2;
    lhs.shift_left(e - common);
    rhs.shift_left(e2 - common);
    return compare(lhs, rhs);
}

// The double nearest w × 10^e (ties to even) for w < 2^64 and |e| <= 22. The product or
// quotient of two doubles is within about one step of it; exact comparisons with the
// midpoints between neighbouring doubles settle which one it is.
double nearest_double(std::uint64_t w, int e) noexcept {
    // Above 2^53 the conversion of w itself rounds, so d may be a step away from the nearest
    // double and needs the checks below.
    double d = e >= 0 ? static_cast<double>(w) * exact_pow10[e] : static_cast<double>(w) / exact_pow10[-e];
    // One rounding only (of an exact operation on exact operands): already the nearest.
    if (w <= (1ull << 53)) return d;
    // Each pass compares the exact value with the midpoints on both sides of d and moves d one
    // double toward it.
    for (int step = 0; step < 4; ++step) {
        const auto bits = __builtin_bit_cast(std::uint64_t, d);
        const int biased = static_cast<int>(bits >> 52);  // d is positive and normal here
        // d = m × 2^q, with m including the hidden bit and 1075 = 1023 bias + 52 fraction bits;
        // for d = 1.0, biased is 1023, m is 2^52 and q is -52.
        const std::uint64_t m = (bits & ((1ull << 52) - 1)) | (1ull << 52);
        const int q = biased - 1075;
        const bool even = (m & 1) == 0;
        // Midpoint to the next double up: (2m + 1) × 2^(q-1).
        const int above = compare_decimal_binary(w, e, 2 * m + 1, q - 1);
        // An exact tie moves up only from an odd mantissa, so ties end on the even one.
        if (above > 0 || (above == 0 && !even)) {
            d = std::nextafter(d, std::numeric_limits<double>::infinity());
            continue;
        }
        // Midpoint to the next double down; closer when m is a power of two.
        const int below = m == (1ull << 52) && biased > 1 ? compare_decimal_binary(w, e, 4 * m - 1, q - 2)
                                                          : compare_decimal_binary(w, e, 2 * m - 1, q - 1);
        // At m = 2^52 the double below is half a step away, hence midpoint (4m-1)×2^(q-2); biased
        // > 1 excludes the case where that neighbour is subnormal with the same spacing.
        if (below < 0 || (below == 0 && !even)) {
            d = std::nextafter(d, 0.0);
            continue;
        }
        // Strictly between both midpoints, or on one with an even mantissa: d is the nearest.
        break;
    }
    return d;
}

// The correctly rounded double of the digits in the two ranges (integer and fraction parts)
// times 10^exponent. Up to 19 significant digits with a small exponent are handled here; the
// rest goes through strtod, given text without a decimal point so the locale cannot matter.
double decimal_to_double(std::string_view integer, std::string_view fraction, std::int64_t exponent) {
    // digit_at reads integer and fraction as one digit sequence without building a joined string.
    const std::size_t total = integer.size() + fraction.size();
    const auto digit_at = [&](std::size_t i) { return i < integer.size() ? integer[i] : fraction[i - integer.size()]; };
    std::size_t first = 0;
    while (first < total && digit_at(first) == '0') ++first;
    // Only zeros, e.g. "0" with fraction "000", give 0.0; the caller applies the sign.
    if (first == total) return 0.0;
    std::size_t end = total;
    while (digit_at(end - 1) == '0') --end;
    // Trailing zeros move into the exponent: digits "1200" with exponent -3 trim to 12 with
    // exponent -1, i.e. 1.2.
    exponent += static_cast<std::int64_t>(total - end);
    // 19 digits stay below 10^19 < 2^64, and |exponent| <= 22 keeps the power of ten exact for
    // nearest_double.
    if (end - first <= 19 && exponent >= -22 && exponent <= 22) {
        std::uint64_t w = 0;
        for (std::size_t i = first; i < end; ++i) w = w * 10 + static_cast<std::uint64_t>(digit_at(i) - '0');
        return nearest_double(w, static_cast<int>(exponent));
    }
    // Leading and trailing zeros are already dropped, so the text is just the significant digits,
    // 'e' and the exponent.
    std::string text;
    text.reserve(end - first + 24);
    for (std::size_t i = first; i < end; ++i) text.push_back(digit_at(i));
    text.push_back('e');
    text.append(std::to_string(exponent));
    return std::strtod(text.c_str(), nullptr);
}

}  // namespace

int Reader::skip_whitespace() noexcept {
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
        ++pos_;
    }
    return -1;
}

// Later failures keep the first message and position; returning false lets callers write return
// fail(...).
bool Reader::fail(std::string message) {
    if (!failed_) {
        failed_ = true;
        message_ = std::move(message);
        failure_at_ = pos_;
    }
    return false;
}

// Records pos_ + 1 as though the inspected byte had been consumed, so position_suffix points at
// it; at the end it stays at text_.size().
bool Reader::fail_peek(std::string message) {
    if (!failed_) {
        failed_ = true;
        message_ = std::move(message);
        failure_at_ = pos_ < text_.size() ? pos_ + 1 : text_.size();
    }
    return false;
}

std::string Reader::position_suffix(std::size_t consumed) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < consumed && i < text_.size(); ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(consumed - line_start);
}

std::string Reader::failure_text() const { return message_ + position_suffix(failure_at_); }

// Compares byte by byte in order; "nul" at the end fails as EOF, "nulx" as a wrong identifier.
bool Reader::parse_ident(std::string_view rest) {
    for (const char expected : rest) {
        const int c = next();
        if (c < 0) return fail("EOF while parsing a value");
        if (c != static_cast<unsigned char>(expected)) return fail("expected ident");
    }
    return true;
}

bool Reader::parse_hex4(std::uint32_t& value) {
    // With fewer than four bytes left, the cursor jumps to the end so the failure is reported
    // there.
    if (text_.size() - pos_ < 4) {
        pos_ = text_.size();
        return fail("EOF while parsing a string");
    }
    value = 0;
    for (int i = 0; i < 4; ++i) {
        // next() advances even on a bad digit, so fail() blames that digit.
        const int digit = hex_value(next());
        if (digit < 0) return fail("invalid escape");
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
}

// The backslash is already consumed; with out null the escape is only validated.
bool Reader::parse_escape(std::string* out) {
    const int c = next();
    char plain;
    switch (c) {
        case -1: return fail("EOF while parsing a string");
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
            std::uint32_t cp;
            if (!parse_hex4(cp)) return false;
            // A trailing surrogate (DC00–DFFF) cannot start a character.
            if (cp >= 0xdc00 && cp <= 0xdfff) return fail("lone leading surrogate in hex escape");
            if (cp >= 0xd800 && cp <= 0xdbff) {
                // Characters beyond the BMP come as a pair of escaped UTF-16 surrogates.
                int d = next();
                if (d < 0) return fail("EOF while parsing a string");
                if (d != '\\') return fail("unexpected end of hex escape");
                d = next();
                if (d < 0) return fail("EOF while parsing a string");
                if (d != 'u') return fail("unexpected end of hex escape");
                std::uint32_t low;
                if (!parse_hex4(low)) return false;
                if (low < 0xdc00 || low > 0xdfff) return fail("lone leading surrogate in hex escape");
                cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
            }
            if (out != nullptr) append_utf8(*out, cp);
            return true;
        }
        default: return fail("invalid escape");
    }
    if (out != nullptr) out->push_back(plain);
    return true;
}

// Copies each run of unescaped bytes with one append; bytes at or above 0x80 pass through
// unchecked.
bool Reader::parse_string(std::string* out) {
    for (;;) {
        const std::size_t run = pos_;
        while (pos_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++pos_;
        }
        if (out != nullptr) out->append(text_.data() + run, pos_ - run);
        // On an unterminated string, out keeps the part read so far.
        if (pos_ == text_.size()) return fail("EOF while parsing a string");
        const char c = text_[pos_++];
        if (c == '"') return true;
        if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string");
        if (!parse_escape(out)) return false;
    }
}

// Reads the sign, integer part, optional fraction and optional exponent in that order, keeping
// their ranges as offsets into text_ for the conversion.
bool Reader::parse_number(Number& out, bool convert) {
    const bool negative = peek() == '-';
    if (negative) discard();
    const int lead = next();
    if (lead < 0) return fail("EOF while parsing a value");
    const std::size_t int_start = pos_ - 1;
    if (lead == '0') {
        // "01" fails at the second digit; "0", "0.5" and "0e1" pass.
        if (is_digit(peek())) return fail_peek("invalid number");
    } else if (is_digit(lead)) {
        while (is_digit(peek())) discard();
    } else {
        return fail("invalid number");
    }
    const std::size_t int_end = pos_;
    std::size_t frac_start = pos_;
    std::size_t frac_end = pos_;
    bool integer = true;
    if (peek() == '.') {
        discard();
        integer = false;
        frac_start = pos_;
        while (is_digit(peek())) discard();
        frac_end = pos_;
        // A point with no digits after it, as in "1." or "1.e5", fails at the byte after the
        // point.
        if (frac_end == frac_start) {
            return peek() < 0 ? fail_peek("EOF while parsing a value") : fail_peek("invalid number");
        }
    }
    // Scans from the lead digit through the fraction, skipping the point, to tell whether a huge
    // positive exponent only scales zero.
    const auto mantissa_is_zero = [&] {
        for (std::size_t i = int_start; i < frac_end; ++i) {
            if (text_[i] != '0' && text_[i] != '.') return false;
        }
        return true;
    };
    std::int64_t exponent = 0;
    if (peek() == 'e' || peek() == 'E') {
        discard();
        integer = false;
        bool negative_exponent = false;
        if (peek() == '+') {
            discard();
        } else if (peek() == '-') {
            discard();
            negative_exponent = true;
        }
        const int first = next();
        if (first < 0) return fail("EOF while parsing a value");
        if (!is_digit(first)) return fail("invalid number");
        exponent = first - '0';
        while (is_digit(peek())) {
            discard();
            const int digit = text_[pos_ - 1] - '0';
            // Keeps the exponent at or below INT32_MAX; past that the value can only be zero or
            // out of range.
            if (exponent > (std::numeric_limits<std::int32_t>::max() - digit) / 10) {
                // An exponent this long means infinity or zero; zero is fine, infinity is not.
                if (convert && !negative_exponent && !mantissa_is_zero()) return fail("number out of range");
                while (is_digit(peek())) discard();
                // This branch also runs when convert is false, so out is set here even when only
                // validating.
                out.kind = NumberKind::floating;
                out.value = negative ? -0.0 : 0.0;
                return true;
            }
            exponent = exponent * 10 + digit;
        }
        if (negative_exponent) exponent = -exponent;
    }
    // Validation only: out stays untouched.
    if (!convert) return true;

    // No point and no exponent: try to keep an exact integer.
    if (integer) {
        std::uint64_t magnitude = 0;
        bool overflow = false;
        for (std::size_t i = int_start; i < int_end; ++i) {
            const auto digit = static_cast<std::uint64_t>(text_[i] - '0');
            // 2^64 = 18446744073709551616 overflows here and falls through to the floating path.
            if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                overflow = true;
                break;
            }
            magnitude = magnitude * 10 + digit;
        }
        if (!overflow) {
            const double value = static_cast<double>(magnitude);
            if (!negative) {
                out.kind = NumberKind::unsigned_integer;
                out.magnitude = magnitude;
                out.value = value;
                return true;
            }
            // -0 and magnitudes beyond the signed range only exist as floating point.
            out.kind = magnitude != 0 && magnitude <= (1ull << 63) ? NumberKind::negative_integer
                                                                    : NumberKind::floating;
            // -9223372036854775808 (magnitude 2^63) still counts as negative_integer.
            out.magnitude = magnitude;
            out.value = -value;
            return true;
        }
    }

    // Each fraction digit lowers the exponent by one: "1.25e1" becomes digits 1 and 25 with
    // exponent 1 - 2 = -1, i.e. 125 × 10^-1.
    const double magnitude =
        decimal_to_double(text_.substr(int_start, int_end - int_start), text_.substr(frac_start, frac_end - frac_start),
                          exponent - static_cast<std::int64_t>(frac_end - frac_start));
    // Overflow fails; values too small to represent come back as zero without error.
    if (std::isinf(magnitude)) return fail("number out of range");
    out.kind = NumberKind::floating;
    out.value = negative ? -magnitude : magnitude;
    return true;
}

// Used right after '{' or after ',' in an object, leaving the cursor at the member's value.
bool Reader::skip_key_and_colon() {
    const int c = skip_whitespace();
    if (c < 0) return fail_peek("EOF while parsing an object");
    if (c != '"') return fail_peek("key must be a string");
    discard();
    if (!parse_string(nullptr)) return false;
    const int colon = skip_whitespace();
    if (colon < 0) return fail_peek("EOF while parsing an object");
    if (colon != ':') return fail_peek("expected `:`");
    discard();
    return true;
}

// open holds one bracket per entered container. With open_containers 0, the 128th nested bracket
// makes the sum 128 and fails.
bool Reader::skip_value(int open_containers) {
    // Iterative, so nesting costs one byte of heap per level and no stack.
    std::string open;
    for (;;) {
        // At the start of a value.
        const int c = skip_whitespace();
        Number ignored;
        switch (c) {
            case -1: return fail_peek("EOF while parsing a value");
            case 'n': discard(); if (!parse_ident("ull")) return false; break;
            case 't': discard(); if (!parse_ident("rue")) return false; break;
            case 'f': discard(); if (!parse_ident("alse")) return false; break;
            case '"': discard(); if (!parse_string(nullptr)) return false; break;
            case '[':
            case '{': {
                if (open_containers + static_cast<int>(open.size()) + 1 >= max_depth) {
                    return fail_peek("recursion limit exceeded");
                }
                discard();
                const char close = c == '[' ? ']' : '}';
                // An empty container is consumed whole and counts as a finished value, so nothing
                // is pushed.
                if (skip_whitespace() == close) {
                    discard();
                    break;
                }
                open.push_back(static_cast<char>(c));
                // After '{' the first key and colon are consumed, so the next pass starts at a
                // value.
                if (c == '{' && !skip_key_and_colon()) return false;
                continue;
            }
            default:
                if (c != '-' && !is_digit(c)) return fail_peek("expected value");
                // convert is false, so overly large numbers are not range errors here.
                if (!parse_number(ignored, false)) return false;
        }
        // After a complete value: close what can be closed, or move to the next element.
        for (;;) {
            // The outermost value is complete; anything after it is left for the caller.
            if (open.empty()) return true;
            const bool in_list = open.back() == '[';
            const int d = skip_whitespace();
            if (d == ',') {
                discard();
                // In an object the next key and colon come before the value; in a list the next
                // pass reads the element.
                if (!in_list && !skip_key_and_colon()) return false;
                break;
            }
            if (d == (in_list ? ']' : '}')) {
                discard();
                open.pop_back();
                // Closing a container completes a value of its parent, so check that level too.
                continue;
            }
            if (d < 0) return fail_peek(in_list ? "EOF while parsing a list" : "EOF while parsing an object");
            return fail_peek(in_list ? "expected `,` or `]`" : "expected `,` or `}`");
        }
    }
}

}  // namespace e2e::json
