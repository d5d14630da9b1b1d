// HKDF-SHA256 (RFC 5869): extract with HMAC(salt, IKM), then expand
// T(i) = HMAC(PRK, T(i-1) | info | i) for i = 1..ceil(L / 32).
#include "hkdf_sha256.hpp"

#include <algorithm>

#include "hmac_sha256.hpp"

namespace e2e {

void hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out) {
    constexpr std::size_t hash_len = Sha256::digest_size;
    if (out.size() > 255 * hash_len) throw CoreError("Invalid Length");

    // Extract. An empty salt is HashLen zero bytes.
    Secret<hash_len> prk;
    {
        static constexpr std::uint8_t zero_salt[hash_len] = {};
        HmacSha256 extract(salt.empty() ? ByteView(zero_salt, hash_len) : salt);
        extract.update(ikm);
        extract.finish(prk.data());
    }

    // Expand.
    Secret<hash_len> block;  // T(i)
    std::size_t done = 0;
    for (std::uint8_t counter = 1; done < out.size(); ++counter) {
        HmacSha256 expand(ByteView(prk.data(), prk.size()));
        if (counter > 1) expand.update(ByteView(block.data(), block.size()));
        expand.update(info);
        expand.update(ByteView(&counter, 1));
        expand.finish(block.data());
        const std::size_t take = std::min(hash_len, out.size() - done);
        std::copy_n(block.data(), take, out.data() + done);
        done += take;
    }
}

}  // namespace e2e
