// Compact JSON writing: no whitespace, members in the order the caller gives (callers sort them).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace e2e::json {

// Appends a JSON string literal: " and \ escaped, \b \t \n \f \r, other controls as \u00xx.
void write_string(std::string& out, std::string_view text);

// Appends the shortest digits that read back to the same double: plain notation for decimal
// exponents -5..15 (whole numbers get ".0"), otherwise d[.ddd]e+X / e-X; NaN and infinities as null.
void write_number(std::string& out, double value);

// The shortest digit string that reads back to a positive finite double:
// value = digits × 10^(exponent - count + 1), digits without trailing zeros.
struct ShortestDecimal {
    std::uint64_t digits;
    int count;
    int exponent;
};
ShortestDecimal shortest_decimal(double positive_finite) noexcept;

// Plain notation of any finite value ("100.0", "0.0000001", "-0.0"), as messages quote numbers.
void append_plain_number(std::string& out, double finite);

}  // namespace e2e::json
