#include "text/utf8.hpp"

#include <cstring>
#include <string>

namespace e2e {
namespace {

struct Utf8Fault {
    bool found = false;
    bool incomplete = false;
    std::size_t valid_prefix = 0;
    std::size_t index = 0;
};

Utf8Fault invalid(std::size_t valid_prefix, std::size_t index) { return {true, false, valid_prefix, index}; }
Utf8Fault incomplete(std::size_t index) { return {true, true, 0, index}; }

Utf8Fault find_fault(ByteView bytes) {
    const std::uint8_t* p = bytes.data();
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    while (i < size) {
        // Long texts are mostly ASCII: skip it eight bytes at a time.
        while (i + 8 <= size) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if ((w & 0x8080808080808080ull) != 0) break;
            i += 8;
        }
        if (i >= size) break;
        const std::uint8_t lead = p[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // The well-formed sequences: the second byte's range depends on the first (this rules
        // out overlong forms, surrogates and values above U+10FFFF); later bytes are 80..BF.
        std::size_t continuation;
        std::uint8_t lo = 0x80;
        std::uint8_t hi = 0xbf;
        if (lead >= 0xc2 && lead <= 0xdf) {
            continuation = 1;
        } else if (lead == 0xe0) {
            continuation = 2;
            lo = 0xa0;
        } else if (lead == 0xed) {
            continuation = 2;
            hi = 0x9f;
        } else if (lead >= 0xe1 && lead <= 0xef) {
            continuation = 2;
        } else if (lead == 0xf0) {
            continuation = 3;
            lo = 0x90;
        } else if (lead == 0xf4) {
            continuation = 3;
            hi = 0x8f;
        } else if (lead >= 0xf1 && lead <= 0xf3) {
            continuation = 3;
        } else {
            return invalid(1, i);
        }
        for (std::size_t k = 1; k <= continuation; ++k) {
            if (i + k >= size) return incomplete(i);
            const std::uint8_t b = p[i + k];
            if (b < lo || b > hi) return invalid(k, i);
            lo = 0x80;
            hi = 0xbf;
        }
        i += continuation + 1;
    }
    return {};
}

}  // namespace

void check_utf8(ByteView bytes) {
    const Utf8Fault fault = find_fault(bytes);
    if (!fault.found) return;
    if (fault.incomplete)
        throw CoreError("incomplete utf-8 byte sequence from index " + std::to_string(fault.index));
    throw CoreError("invalid utf-8 sequence of " + std::to_string(fault.valid_prefix) + " bytes from index " +
                    std::to_string(fault.index));
}

bool is_utf8(ByteView bytes) noexcept { return !find_fault(bytes).found; }

}  // namespace e2e
