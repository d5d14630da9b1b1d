#include "text/hex.hpp"

#include <cstring>

namespace e2e {
namespace {

// Sixteen byte lanes: SSE2 on x86-64, SIMD128 in WebAssembly, from one source.
typedef std::uint8_t u8x16 __attribute__((vector_size(16)));

inline u8x16 load16(const void* p) noexcept {
    u8x16 v;
    std::memcpy(&v, p, 16);
    return v;
}

inline void store16(void* p, u8x16 v) noexcept { std::memcpy(p, &v, 16); }

// One nibble to its lowercase digit by arithmetic: 39 more for a..f ('a' - '0' - 10).
inline char nibble_digit(unsigned x) noexcept {
    const int n = static_cast<int>(x);
    return static_cast<char>('0' + n + (((9 - n) >> 8) & 39));
}

// The same for sixteen nibbles at once; the comparison gives an all-ones lane, not a branch.
inline u8x16 nibble_digits(u8x16 x) noexcept {
    const u8x16 above_nine = reinterpret_cast<u8x16>(x > 9);
    return x + '0' + (above_nine & 39);
}

// Lanes holding a hex digit of either case become all ones.
inline u8x16 hex_digit_lanes(u8x16 c) noexcept {
    const u8x16 lower = c | 0x20;
    const u8x16 digit = reinterpret_cast<u8x16>(c >= '0') & reinterpret_cast<u8x16>(c <= '9');
    const u8x16 letter = reinterpret_cast<u8x16>(lower >= 'a') & reinterpret_cast<u8x16>(lower <= 'f');
    return digit | letter;
}

inline bool all_lanes_set(u8x16 v) noexcept {
    std::uint64_t halves[2];
    std::memcpy(halves, &v, 16);
    return (halves[0] & halves[1]) == ~0ull;
}

// Digit values: '0'..'9' have bit 6 clear, letters have it set and low nibbles 1..6, so letters
// get 9 more (as 8 + 1: byte lanes have no multiply in WebAssembly).
inline u8x16 hex_values(u8x16 c) noexcept {
    const u8x16 letter = (c >> 6) & 1;
    return (c & 15) + (letter << 3) + letter;
}

int digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One chunk of one or two characters: stores its byte and returns 1, or returns 0 to skip it.
std::size_t decode_chunk(const char* chunk, std::size_t length, std::uint8_t* out) noexcept {
    int value;
    if (length == 1) {
        value = digit_value(chunk[0]);
    } else if (chunk[0] == '+') {
        value = digit_value(chunk[1]);
    } else {
        const int high = digit_value(chunk[0]);
        const int low = digit_value(chunk[1]);
        value = high < 0 || low < 0 ? -1 : high * 16 + low;
    }
    if (value < 0) return 0;
    *out = static_cast<std::uint8_t>(value);
    return 1;
}

}  // namespace

void encode_hex_into(ByteView bytes, char* out) noexcept {
    const std::uint8_t* in = bytes.data();
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    for (; i + 16 <= size; i += 16) {
        const u8x16 b = load16(in + i);
        const u8x16 high = nibble_digits(b >> 4);
        const u8x16 low = nibble_digits(b & 15);
        store16(out + 2 * i, __builtin_shufflevector(high, low, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23));
        store16(out + 2 * i + 16,
                __builtin_shufflevector(high, low, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31));
    }
    for (; i < size; ++i) {
        out[2 * i] = nibble_digit(in[i] >> 4);
        out[2 * i + 1] = nibble_digit(in[i] & 15u);
    }
}

std::string encode_hex(ByteView bytes) {
    std::string out(bytes.size() * 2, '\0');
    encode_hex_into(bytes, out.data());
    return out;
}

namespace {

// The chunks of `text` from its first character on (no prefix stripped); returns the bytes written,
// at most size / 2 + 1.
std::size_t decode_chunks(std::string_view text, std::uint8_t* out) noexcept {
    const char* in = text.data();
    const std::size_t size = text.size();
    std::uint8_t* o = out;
    std::size_t i = 0;
    // Thirty-two characters at a time while they are all digits; any other block goes chunk by
    // chunk, which keeps every chunk boundary where it was.
    for (; i + 32 <= size; i += 32) {
        const u8x16 a = load16(in + i);
        const u8x16 b = load16(in + i + 16);
        if (all_lanes_set(hex_digit_lanes(a) & hex_digit_lanes(b))) {
            const u8x16 va = hex_values(a);
            const u8x16 vb = hex_values(b);
            const u8x16 high = __builtin_shufflevector(va, vb, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
            const u8x16 low = __builtin_shufflevector(va, vb, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
            store16(o, (high << 4) | low);
            o += 16;
        } else {
            for (std::size_t k = 0; k < 32; k += 2) o += decode_chunk(in + i + k, 2, o);
        }
    }
    for (; i < size; i += 2) o += decode_chunk(in + i, size - i < 2 ? size - i : 2, o);
    return static_cast<std::size_t>(o - out);
}

}  // namespace

Bytes decode_hex(std::string_view text) {
    while (text.size() >= 2 && text[0] == '\\' && text[1] == 'x') text.remove_prefix(2);
    Bytes out(text.size() / 2 + 1);
    out.resize(decode_chunks(text, out.data()));
    return out;
}

// The "\\x" prefixes decode_hex strips need no care here: as chunks of their own they are
// skipped just the same, and the chunks after them keep their boundaries.
std::size_t HexDecoder::update(std::string_view text, std::uint8_t* out) {
    std::size_t written = 0;
    if (pending_size_ == 1 && !text.empty()) {
        pending_[1] = text[0];
        written += decode_chunk(pending_, 2, out);
        pending_size_ = 0;
        text.remove_prefix(1);
    }
    const std::size_t even = text.size() & ~std::size_t{1};
    written += decode_chunks(text.substr(0, even), out + written);
    if (even < text.size()) {
        pending_[0] = text[even];
        pending_size_ = 1;
    }
    return written;
}

std::size_t HexDecoder::finish(std::uint8_t* out) noexcept {
    const std::size_t written = pending_size_ == 1 ? decode_chunk(pending_, 1, out) : 0;
    pending_size_ = 0;
    return written;
}

}  // namespace e2e
