// HMAC-SHA256 (RFC 2104). A key longer than the 64-byte block is hashed first.
#include "hmac_sha256.hpp"

namespace e2e {

HmacSha256::HmacSha256(ByteView key) noexcept {
    // The block-sized key K0 (RFC 2104), then K0 ^ ipad and K0 ^ opad in turn.
    Secret<Sha256::block_size> pad;
    if (key.size() > Sha256::block_size) {
        Sha256 key_hash;
        key_hash.update(key);
        key_hash.finish(pad.data());
    } else {
        for (std::size_t i = 0; i < key.size(); ++i) pad.bytes[i] = key[i];
    }
    for (auto& byte : pad.bytes) byte ^= 0x36;
    inner_.update(ByteView(pad.data(), pad.size()));
    for (auto& byte : pad.bytes) byte ^= 0x36 ^ 0x5c;
    outer_.update(ByteView(pad.data(), pad.size()));
}

// inner_ and outer_ wipe themselves as members.
HmacSha256::~HmacSha256() = default;

void HmacSha256::update(ByteView data) noexcept { inner_.update(data); }

// Writes the tag; both keyed states are wiped afterwards, so one object makes one tag.
void HmacSha256::finish(std::uint8_t out[32]) noexcept {
    Secret<Sha256::digest_size> inner_digest;
    inner_.finish(inner_digest.data());
    outer_.update(ByteView(inner_digest.data(), inner_digest.size()));
    outer_.finish(out);
}

Digest hmac_sha256(ByteView key, ByteView message) noexcept {
    HmacSha256 mac(key);
    mac.update(message);
    Digest out;
    mac.finish(out.data());
    return out;
}

}  // namespace e2e
