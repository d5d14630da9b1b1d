// HMAC-SHA256 (RFC 2104, vectors of RFC 4231).
#pragma once

#include "sha256.hpp"

namespace e2e {

// The constructor absorbs the padded key into both states. update feeds inner_, and finish passes
// inner_'s digest into outer_.
class HmacSha256 {
public:
    explicit HmacSha256(ByteView key) noexcept;
    ~HmacSha256();
    void update(ByteView data) noexcept;
    void finish(std::uint8_t out[32]) noexcept;

private:
    Sha256 inner_;
    Sha256 outer_;
};

Digest hmac_sha256(ByteView key, ByteView message) noexcept;

}  // namespace e2e
