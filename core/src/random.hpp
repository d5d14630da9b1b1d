// The host's cryptographically secure random source.
#pragma once

#include <cstddef>
#include <cstdint>

namespace e2e {

// Fills the buffer; false when the host cannot deliver random bytes.
[[nodiscard]] bool random_fill(std::uint8_t* out, std::size_t size) noexcept;

}  // namespace e2e
