// X25519 Diffie-Hellman function (RFC 7748).
#pragma once

#include <cstdint>

namespace e2e {

// out = X25519(scalar, u). The scalar is clamped on an internal copy; the top bit of u is ignored.
void x25519(std::uint8_t out[32], const std::uint8_t scalar[32], const std::uint8_t u[32]) noexcept;

// out = X25519(scalar, 9).
void x25519_base(std::uint8_t out[32], const std::uint8_t scalar[32]) noexcept;

}  // namespace e2e
