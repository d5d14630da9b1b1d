#include "cluster/access.hpp"

#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "cluster/subjects.hpp"
#include "rooms.hpp"

namespace relay::cluster {

namespace {

constexpr std::string_view open_record = "v1.open";
constexpr std::string_view salted_prefix = "v1.s.";
constexpr std::size_t salt_bytes = 16;
constexpr std::size_t hash_bytes = 32;
// The record is readable to whoever runs NATS, the relay's own operator: salted and stretched so
// that it gives away no password at a glance, while a join that checks it costs ~0.1 ms of a core
// (sealed rooms' tokens come from a random 256-bit secret; only older links carry typed passwords).
constexpr int rounds = 256;

std::string to_hex(const unsigned char* p, std::size_t n) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += hex[p[i] >> 4];
        out += hex[p[i] & 15];
    }
    return out;
}

std::string derive(std::string_view password, std::string_view salt_hex) {
    unsigned char out[hash_bytes];
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt_hex.data()), static_cast<int>(salt_hex.size()), rounds,
                          EVP_sha256(), hash_bytes, out) != 1)
        throw std::runtime_error("PBKDF2 failed");
    std::string hex = to_hex(out, hash_bytes);
    OPENSSL_cleanse(out, sizeof out);
    return hex;
}

}  // namespace

std::string make_access_record(std::string_view password) {
    if (password.empty()) return std::string(open_record);
    unsigned char salt[salt_bytes];
    if (RAND_bytes(salt, salt_bytes) != 1) throw std::runtime_error("no random bytes");
    const std::string salt_hex = to_hex(salt, salt_bytes);
    return std::string(salted_prefix) + salt_hex + "." + derive(password, salt_hex);
}

bool valid_access_record(std::string_view record) {
    if (record == open_record) return true;
    if (!record.starts_with(salted_prefix)) return false;
    record.remove_prefix(salted_prefix.size());
    return record.size() == salt_bytes * 2 + 1 + hash_bytes * 2 && is_hex(record.substr(0, salt_bytes * 2), salt_bytes * 2) &&
           record[salt_bytes * 2] == '.' && is_hex(record.substr(salt_bytes * 2 + 1), hash_bytes * 2);
}

bool access_matches(std::string_view record, std::string_view password) {
    if (!valid_access_record(record)) return false;
    if (record == open_record) return password.empty();
    if (password.empty()) return false;
    record.remove_prefix(salted_prefix.size());
    const std::string_view salt_hex = record.substr(0, salt_bytes * 2);
    std::string derived = derive(password, salt_hex);
    const bool ok = equal_constant_time(derived, record.substr(salt_bytes * 2 + 1));
    OPENSSL_cleanse(derived.data(), derived.size());
    return ok;
}

}  // namespace relay::cluster
