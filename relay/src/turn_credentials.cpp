/*
 * Secret keeps its text in a std::string and overwrites those bytes with explicit_bzero whenever
 * the text is replaced, moved away or destroyed. read_secret_file, make_turn_credential and the
 * file reader's scratch buffer follow the same rule and wipe their temporaries before returning.
 * valid_turn_url admits only URLs that can be pasted into JSON unescaped, and ice_servers_json
 * relies on that when it builds the welcome's server list. Its credential comes from
 * make_turn_credential, with the expiry taken as now plus the configured ttl.
 */
#include "turn_credentials.hpp"

#include <string.h>  // explicit_bzero

#include <array>
#include <fstream>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace relay {

// The bytes are overwritten before clear(), because clear() keeps the buffer and its old contents
// would otherwise survive.
void Secret::wipe() noexcept {
    if (!text_.empty()) explicit_bzero(text_.data(), text_.size());
    text_.clear();
}

Secret& Secret::operator=(const Secret& other) {
    if (this != &other) {
        // The old text is wiped first, since the copy may reuse this buffer only partly and leave
        // stale secret bytes past the new end.
        wipe();
        text_ = other.text_;
    }
    return *this;
}

// A moved-from string may keep its buffer (short strings live inside it): wipe the source too.
Secret::Secret(Secret&& other) noexcept : text_(other.text_) { other.wipe(); }

Secret& Secret::operator=(Secret&& other) noexcept {
    if (this != &other) {
        wipe();
        text_ = other.text_;
        other.wipe();
    }
    return *this;
}

Secret::~Secret() { wipe(); }

Secret read_secret_file(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path;
        return {};
    }
    // One byte past the limit tells a file that is too long from one that is just long enough.
    std::string text(max_turn_secret_bytes + 1, '\0');
    // At most max_turn_secret_bytes + 1 bytes are read. gcount() then gives how many arrived, so a
    // file of 5000 bytes leaves text at 1025 and is flagged as too long.
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    Secret secret;
    std::size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r' || text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    // The limit is checked on the untrimmed bytes, so 1024 secret bytes followed by a line break
    // count as 1025.
    if (text.size() > max_turn_secret_bytes) {
        error = path + " is longer than " + std::to_string(max_turn_secret_bytes) + " bytes";
    } else if (end == 0) {
        error = path + " holds no secret";
    } else {
        secret = Secret(std::string_view(text).substr(0, end));
    }
    // The scratch buffer is wiped on every path, including the error ones, since Secret holds its
    // own copy.
    explicit_bzero(text.data(), text.size());
    return secret;
}

bool valid_turn_url(std::string_view url) {
    if (url.size() > max_turn_url_bytes) return false;
    const bool scheme = url.starts_with("turn:") || url.starts_with("turns:");
    // find(':') + 1 equal to the size means nothing follows the scheme: "turn:" has size 5 and its
    // colon at 4, so it is refused.
    if (!scheme || url.size() == url.find(':') + 1) return false;
    for (const char c : url) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes up to 0x20 are refused, so space and controls are out, and so is 0x7f and above,
        // which covers DEL and all non-ASCII.
        if (u <= 0x20 || u >= 0x7f || c == '"' || c == '\\') return false;
    }
    return true;
}

TurnCredential make_turn_credential(std::string_view secret, std::int64_t expiry_unix, std::string_view name) {
    TurnCredential out;
    out.username = std::to_string(expiry_unix);
    out.username += ':';
    out.username += name;

    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned mac_size = 0;
    if (!HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
              reinterpret_cast<const unsigned char*>(out.username.data()), out.username.size(), mac.data(), &mac_size))
        throw std::runtime_error("HMAC-SHA1 failed");
    // Base64 takes 4 characters per 3 bytes, rounded up, plus the NUL that EVP_EncodeBlock writes.
    // A SHA-1 MAC of 20 bytes gives 28 characters.
    std::array<char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> text{};
    // n counts the encoded characters without the NUL, so assign copies exactly the base64 text.
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), mac.data(), static_cast<int>(mac_size));
    out.credential.assign(text.data(), static_cast<std::size_t>(n));
    explicit_bzero(mac.data(), mac.size());
    return out;
}

std::string ice_servers_json(const TurnOptions& turn, std::string_view name, std::int64_t now_unix) {
    // Expiry is now plus ttl: now 1000 with ttl 86400 gives the user name "87400:<name>".
    const TurnCredential c = make_turn_credential(turn.secret.view(), now_unix + turn.ttl.count(), name);
    std::string s = R"([{"urls":[)";
    for (std::size_t i = 0; i < turn.urls.size(); ++i) {
        if (i > 0) s += ',';
        s.append(1, '"').append(turn.urls[i]).append(1, '"');
    }
    s.append(R"(],"username":")").append(c.username);
    s.append(R"(","credential":")").append(c.credential).append("\"}]");
    return s;
}

}  // namespace relay
