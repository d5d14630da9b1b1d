// HKDF-SHA256 (RFC 5869).
#pragma once

#include "sha256.hpp"

namespace e2e {

// Fills `out` (at most 255 * 32 bytes, else throws CoreError "Invalid Length").
// An empty salt stands for 32 zero bytes, as the RFC says.
void hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out);

}  // namespace e2e
