/*
 * Derives the names that relay processes share on NATS. A room name becomes a 32-hex-digit token
 * by hashing it with SHA-256 behind a domain prefix. The token is put after a fixed prefix to make
 * the room's subject, and token_of_subject reads it back out. Each process also gets a random hex
 * instance id.
 */
#include "cluster/subjects.hpp"

#include <random>

#include <openssl/evp.h>

namespace relay::cluster {

namespace {
constexpr std::string_view room_prefix = "roamlet.room.";
constexpr char hex_digits[] = "0123456789abcdef";
}  // namespace

std::string room_token(std::string_view room) {
    // A domain prefix keeps these hashes apart from any other use of SHA-256 on room names.
    static constexpr std::string_view domain = "roamlet relay room\n";
    std::string input(domain);
    input.append(room);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr);
    std::string out;
    out.reserve(room_token_chars);
    // Each digest byte gives two hex digits, high nibble first, so 16 bytes make the 32
    // characters; e.g. byte 0xa7 becomes "a7".
    for (std::size_t i = 0; i < room_token_chars / 2; ++i) {
        out += hex_digits[digest[i] >> 4];
        out += hex_digits[digest[i] & 15];
    }
    return out;
}

std::string room_subject(std::string_view token) { return std::string(room_prefix).append(token); }

std::string_view token_of_subject(std::string_view subject) {
    if (!subject.starts_with(room_prefix)) return {};
    const std::string_view token = subject.substr(room_prefix.size());
    // A prefixed subject whose tail is not exactly 32 lowercase hex digits yields empty, just as a
    // foreign subject does.
    return is_hex(token, room_token_chars) ? token : std::string_view{};
}

std::string new_instance_id() {
    std::random_device rd;
    std::string out;
    // rd() & 15 keeps four bits of each draw, giving one hex digit per call.
    for (std::size_t i = 0; i < instance_id_chars; ++i) out += hex_digits[rd() & 15];
    return out;
}

bool is_hex(std::string_view s, std::size_t chars) {
    if (s.size() != chars) return false;
    for (const char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace relay::cluster
