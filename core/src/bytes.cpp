#include "bytes.hpp"

namespace e2e {

void secure_wipe(void* data, std::size_t size) noexcept {
    volatile std::uint8_t* p = static_cast<volatile std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) p[i] = 0;
    // Keeps the stores alive even where the compiler sees the buffer is freed next.
    __asm__ __volatile__("" : : "r"(data) : "memory");
}

}  // namespace e2e
