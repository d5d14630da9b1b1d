// Random bytes for the WebAssembly build: Web Crypto, one call per 64 KiB (its limit),
// never one call per byte.
#include <emscripten.h>

#include "random.hpp"

EM_JS(int, e2e_js_random_fill, (std::uint8_t* out, std::size_t size), {
    try {
        const c = globalThis.crypto;
        if (!c || typeof c.getRandomValues !== 'function') return 0;
        for (let done = 0; done < size; done += 65536) {
            const n = Math.min(65536, size - done);
            c.getRandomValues(HEAPU8.subarray(out + done, out + done + n));
        }
        return 1;
    } catch (e) {
        return 0;
    }
});

namespace e2e {

bool random_fill(std::uint8_t* out, std::size_t size) noexcept { return e2e_js_random_fill(out, size) != 0; }

}  // namespace e2e
