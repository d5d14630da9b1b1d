// PBKDF2 with HMAC-SHA256 as its pseudorandom function (RFC 8018).
#pragma once

#include "sha256.hpp"

namespace e2e {

void pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                        std::span<std::uint8_t> out) noexcept;

}  // namespace e2e
