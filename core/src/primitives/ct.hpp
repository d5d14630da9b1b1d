// Constant-time helpers and the hook that tells the timing checker a value is public.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(E2E_CT_CHECK)
#include <valgrind/memcheck.h>
#endif

namespace e2e::ct {

// Marks data derived from secrets as public once its disclosure is intended
// (a tag comparison's verdict). Only the timing-check build gives it effect.
inline void declassify(const void* data, std::size_t size) noexcept {
#if defined(E2E_CT_CHECK)
    VALGRIND_MAKE_MEM_DEFINED(data, size);
#else
    (void)data;
    (void)size;
#endif
}

// 1 when the two buffers are equal, 0 otherwise, without branching on their contents.
inline std::uint32_t equal(const std::uint8_t* a, const std::uint8_t* b, std::size_t size) noexcept {
    std::uint32_t diff = 0;
    for (std::size_t i = 0; i < size; ++i) diff |= static_cast<std::uint32_t>(a[i] ^ b[i]);
    return 1u & ((diff - 1u) >> 8);
}

// 1 when every byte is zero, 0 otherwise; reads all of them whatever they hold.
inline std::uint32_t is_zero(const std::uint8_t* data, std::size_t size) noexcept {
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < size; ++i) bits |= data[i];
    return 1u & ((bits - 1u) >> 8);
}

}  // namespace e2e::ct
