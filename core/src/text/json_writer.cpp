#include "text/json_writer.hpp"

#include <cmath>
#include <cstring>

#include "text/big_uint.hpp"

namespace e2e::json {
namespace {

constexpr std::uint64_t pow10_u64[20] = {
    1ull,
    10ull,
    100ull,
    1000ull,
    10000ull,
    100000ull,
    1000000ull,
    10000000ull,
    100000000ull,
    1000000000ull,
    10000000000ull,
    100000000000ull,
    1000000000000ull,
    10000000000000ull,
    100000000000000ull,
    1000000000000000ull,
    10000000000000000ull,
    100000000000000000ull,
    1000000000000000000ull,
    10000000000000000000ull,
};

// One end of the rounding interval (or the value itself) after scaling: the integer part, and
// whether there was no fraction.
struct Scaled {
    std::uint64_t quotient = 0;
    bool exact = true;
};

// x × factor >> shift, with the 128-bit product built from 32-bit halves.
Scaled scale_small(std::uint64_t x, std::uint64_t factor, int shift) noexcept {
    const std::uint64_t x0 = x & 0xffffffffu;
    const std::uint64_t x1 = x >> 32;
    const std::uint64_t f0 = factor & 0xffffffffu;
    const std::uint64_t f1 = factor >> 32;
    const std::uint64_t p00 = x0 * f0;
    const std::uint64_t p01 = x0 * f1;
    const std::uint64_t p10 = x1 * f0;
    const std::uint64_t p11 = x1 * f1;
    const std::uint64_t middle = (p00 >> 32) + (p01 & 0xffffffffu) + (p10 & 0xffffffffu);
    const std::uint64_t low = (middle << 32) | (p00 & 0xffffffffu);
    const std::uint64_t high = p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32);
    Scaled s;
    if (shift >= 64) {
        const int r = shift - 64;
        s.quotient = r == 0 ? high : high >> r;
        s.exact = low == 0 && (r == 0 || (high & ((1ull << r) - 1)) == 0);
    } else if (shift == 0) {
        s.quotient = low;
    } else {
        s.quotient = (low >> shift) | (high << (64 - shift));
        s.exact = (low & ((1ull << shift) - 1)) == 0;
    }
    return s;
}

// x × 2^(q-2) / 10^k0 for any magnitude, through the wide integer.
Scaled scale_big(std::uint64_t x, int q, int k0) noexcept {
    detail::BigUint big(x);
    if (q > 2) big.shift_left(q - 2);
    Scaled s;
    if (k0 < 0) big.multiply_pow10(-k0);
    if (k0 > 0) s.exact = big.divide_pow10(k0);
    s.quotient = big.shifted_right(q < 2 ? 2 - q : 0, s.exact);
    return s;
}

// Integers strictly or loosely (per `inclusive`) between the two scaled ends.
bool search_range(const Scaled& lo, const Scaled& hi, bool inclusive, std::uint64_t& first,
                  std::uint64_t& last) noexcept {
    first = inclusive && lo.exact ? lo.quotient : lo.quotient + 1;
    if (!inclusive && hi.exact) {
        if (hi.quotient == 0) return false;
        last = hi.quotient - 1;
    } else {
        last = hi.quotient;
    }
    return first <= last;
}

// The interval ends and the value, all divided by unit = 10^j so far.
struct Search {
    Scaled lo;
    Scaled hi;
    Scaled v;  // v.exact is unused here: v_rest keeps what was divided off
    std::uint64_t unit;
    int j;
    bool inclusive;
    std::uint64_t v_rest = 0;

    // Moves to scale 10^k, known to hold a candidate.
    void jump(int k) noexcept {
        const std::uint64_t d = pow10_u64[k];
        const std::uint64_t lq = lo.quotient / d;
        lo = {lq, lo.exact && lq * d == lo.quotient};
        const std::uint64_t hq = hi.quotient / d;
        hi = {hq, hi.exact && hq * d == hi.quotient};
        const std::uint64_t vq = v.quotient / d;
        v_rest = v.quotient - vq * d;
        v.quotient = vq;
        unit = d;
        j = k;
    }

    template <int Step>
    void advance() noexcept {
        constexpr std::uint64_t d = pow10_u64[Step];
        while (j + Step <= 19) {
            const std::uint64_t lq = lo.quotient / d;
            const std::uint64_t hq = hi.quotient / d;
            const Scaled nlo{lq, lo.exact && lq * d == lo.quotient};
            const Scaled nhi{hq, hi.exact && hq * d == hi.quotient};
            std::uint64_t first = 0;
            std::uint64_t last = 0;
            if (!search_range(nlo, nhi, inclusive, first, last)) return;
            lo = nlo;
            hi = nhi;
            const std::uint64_t vq = v.quotient / d;
            v_rest += (v.quotient - vq * d) * unit;
            v.quotient = vq;
            unit *= d;
            j += Step;
        }
    }
};

int decimal_length(std::uint64_t v) noexcept {
    int n = 1;
    while (n < 20 && v >= pow10_u64[n]) ++n;
    return n;
}

// Writes the count digits of `digits` (most significant first). WebAssembly divides 64-bit
// numbers slowly even by constants, so all but one division work on 32-bit halves.
void put_digits(char* out, std::uint64_t digits, int count) noexcept {
    int i = count - 1;
    if (digits >= 100000000u) {
        const std::uint64_t high = digits / 100000000u;
        auto low = static_cast<std::uint32_t>(digits - high * 100000000u);
        for (int k = 0; k < 8; ++k, --i) {
            out[i] = static_cast<char>('0' + low % 10);
            low /= 10;
        }
        digits = high;
    }
    // At most 12 digits remain (values below 10^20); 10^12 does not fit 32 bits, so one more split.
    if (digits >= 100000000u) {
        const std::uint64_t high = digits / 100000000u;
        auto low = static_cast<std::uint32_t>(digits - high * 100000000u);
        for (int k = 0; k < 8; ++k, --i) {
            out[i] = static_cast<char>('0' + low % 10);
            low /= 10;
        }
        digits = high;
    }
    auto rest = static_cast<std::uint32_t>(digits);
    for (; i >= 0; --i) {
        out[i] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    }
}

void append_plain(std::string& out, const char* digits, int count, int exponent) {
    if (exponent >= 0) {
        if (count <= exponent + 1) {
            out.append(digits, static_cast<std::size_t>(count));
            out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
            out.append(".0");
        } else {
            out.append(digits, static_cast<std::size_t>(exponent + 1));
            out.push_back('.');
            out.append(digits + exponent + 1, static_cast<std::size_t>(count - exponent - 1));
        }
    } else {
        out.append("0.");
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out.append(digits, static_cast<std::size_t>(count));
    }
}

void append_scientific(std::string& out, const char* digits, int count, int exponent) {
    out.push_back(digits[0]);
    if (count > 1) {
        out.push_back('.');
        out.append(digits + 1, static_cast<std::size_t>(count - 1));
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    char buffer[8];
    const int magnitude = exponent < 0 ? -exponent : exponent;
    const int length = decimal_length(static_cast<std::uint64_t>(magnitude));
    put_digits(buffer, static_cast<std::uint64_t>(magnitude), length);
    out.append(buffer, static_cast<std::size_t>(length));
}

// Bytes that need an escape: quotation mark, backslash and everything below U+0020.
inline bool needs_escape(unsigned char c) noexcept { return c < 0x20 || c == '"' || c == '\\'; }

// Whether any of eight bytes needs an escape; long texts are mostly plain.
inline bool word_needs_escape(std::uint64_t w) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    const auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
    return (below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) != 0;
}

}  // namespace

ShortestDecimal shortest_decimal(double value) noexcept {
    // value = m × 2^q; the doubles next to it sit at (m ± 1) × 2^q, except that below a power
    // of two the gap halves. Everything is scaled by 4 so the rounding-interval ends are integers.
    const auto bits = __builtin_bit_cast(std::uint64_t, value);
    const std::uint64_t fraction = bits & ((1ull << 52) - 1);
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    const std::uint64_t m = biased == 0 ? fraction : fraction | (1ull << 52);
    const int q = biased == 0 ? -1074 : biased - 1075;
    // Halfway values read back to the even mantissa, so the ends belong to the interval then.
    const bool inclusive = (m & 1) == 0;
    const bool narrow_below = fraction == 0 && biased > 1;
    const std::uint64_t mid = m << 2;
    const std::uint64_t high = mid + 2;
    const std::uint64_t low = mid - (narrow_below ? 1 : 2);

    // floor(log10(value)) is e10 or e10 + 1; scaling by 10^(17-e10) leaves 18 or 19 digits
    // before the point, one more than any double needs, and still below 2^64.
    const int e2 = q + 63 - __builtin_clzll(m);
    const int e10 = static_cast<int>(std::floor(e2 * 0.30102999566398119521));
    const int k0 = e10 - 17;

    Scaled lo;
    Scaled hi;
    Scaled v;
    if (q <= 2 && k0 <= 0 && -k0 <= 19) {
        // The usual magnitudes (0.01 up to 2^55): a 64x64-bit product and a shift suffice.
        const std::uint64_t factor = pow10_u64[-k0];
        lo = scale_small(low, factor, 2 - q);
        v = scale_small(mid, factor, 2 - q);
        hi = scale_small(high, factor, 2 - q);
    } else {
        lo = scale_big(low, q, k0);
        v = scale_big(mid, q, k0);
        hi = scale_big(high, q, k0);
    }

    // Divide by 10 while an integer stays inside the rounding interval: the coarsest such scale
    // gives the fewest digits. An interval at least 10^k wide holds an integer at scale 10^(k-1),
    // so the search starts there; steps of 8, 4, 2 and 1 digits then need few divisions.
    Search search{lo, hi, v, 1, 0, inclusive};
    const int wide = decimal_length(hi.quotient - lo.quotient) - 2;
    if (wide >= 1) search.jump(wide);
    search.advance<8>();
    search.advance<4>();
    search.advance<2>();
    search.advance<1>();
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    search_range(search.lo, search.hi, inclusive, first, last);

    // Of those integers, the one nearest the value; an exact tie goes to the even digit.
    const std::uint64_t half = search.unit / 2;
    const bool round_up = search.v_rest > half ||
                          (search.v_rest == half && (!v.exact || (search.v.quotient & 1) != 0));
    std::uint64_t digits = search.v.quotient + (round_up ? 1 : 0);
    if (digits < first) digits = first;
    if (digits > last) digits = last;

    ShortestDecimal result;
    result.count = decimal_length(digits);
    result.exponent = k0 + search.j + result.count - 1;
    while (digits % 10 == 0) {
        digits /= 10;
        --result.count;
    }
    result.digits = digits;
    return result;
}

void append_plain_number(std::string& out, double value) {
    if (std::signbit(value)) out.push_back('-');
    if (value == 0) {
        out.append("0.0");
        return;
    }
    const ShortestDecimal d = shortest_decimal(std::fabs(value));
    char digits[20];
    put_digits(digits, d.digits, d.count);
    append_plain(out, digits, d.count, d.exponent);
}

void write_number(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    if (std::signbit(value)) out.push_back('-');
    if (value == 0) {
        out.append("0.0");
        return;
    }
    const ShortestDecimal d = shortest_decimal(std::fabs(value));
    char digits[20];
    put_digits(digits, d.digits, d.count);
    if (d.exponent >= -5 && d.exponent <= 15) {
        append_plain(out, digits, d.count, d.exponent);
    } else {
        append_scientific(out, digits, d.count, d.exponent);
    }
}

void write_string(std::string& out, std::string_view text) {
    static constexpr char hex_digits[] = "0123456789abcdef";
    out.push_back('"');
    const char* const data = text.data();
    const std::size_t size = text.size();
    std::size_t run_start = 0;
    std::size_t i = 0;
    while (i < size) {
        if (i + 8 <= size) {
            std::uint64_t w;
            std::memcpy(&w, data + i, 8);
            if (!word_needs_escape(w)) {
                i += 8;
                continue;
            }
        }
        const auto c = static_cast<unsigned char>(data[i]);
        if (!needs_escape(c)) {
            ++i;
            continue;
        }
        out.append(data + run_start, i - run_start);
        out.push_back('\\');
        switch (c) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case 0x08: out.push_back('b'); break;
            case 0x09: out.push_back('t'); break;
            case 0x0a: out.push_back('n'); break;
            case 0x0c: out.push_back('f'); break;
            case 0x0d: out.push_back('r'); break;
            default:
                out.append("u00");
                out.push_back(hex_digits[c >> 4]);
                out.push_back(hex_digits[c & 15]);
        }
        run_start = ++i;
    }
    out.append(data + run_start, size - run_start);
    out.push_back('"');
}

}  // namespace e2e::json
