// Short-lived TURN credentials for the members of a room, in the shared-secret scheme of TURN
// servers' REST API (coturn's `use-auth-secret`): the user name is "<expiry unix time>:<name>" and
// the password is base64(HMAC-SHA1(secret, user name)). The TURN server checks both with the same
// secret and refuses the name once its time has passed, so the relay never talks to it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

// A copy of a secret that is overwritten when it goes.
class Secret {
public:
    Secret() = default;
    // A copy: the caller wipes its own.
    explicit Secret(std::string_view text) : text_(text) {}
    Secret(const Secret&) = default;
    Secret& operator=(const Secret& other);
    Secret(Secret&& other) noexcept;
    Secret& operator=(Secret&& other) noexcept;
    ~Secret();

    std::string_view view() const { return text_; }
    bool empty() const { return text_.empty(); }

private:
    void wipe() noexcept;
    std::string text_;
};

inline constexpr std::size_t max_turn_urls = 8;
inline constexpr std::size_t max_turn_url_bytes = 256;
inline constexpr std::size_t max_turn_secret_bytes = 1024;
inline constexpr std::chrono::seconds min_turn_ttl{60};
inline constexpr std::chrono::seconds max_turn_ttl{7 * 24 * 3600};

struct TurnOptions {
    std::vector<std::string> urls;  // each passed valid_turn_url
    Secret secret;
    std::chrono::seconds ttl{24 * 3600};  // covers a long session: an allocation is not refreshed past it

    bool enabled() const { return !urls.empty() && !secret.empty(); }
};

// The secret from a file of its own: its whole content less trailing line breaks and spaces.
// Empty on failure, with `error` saying why (never quoting the content).
Secret read_secret_file(const std::string& path, std::string& error);

// A "turn:" or "turns:" URL of printable ASCII without quotes, backslashes or spaces, so that it
// goes into JSON as it is, and at most max_turn_url_bytes long.
bool valid_turn_url(std::string_view url);

struct TurnCredential {
    std::string username;
    std::string credential;
};

TurnCredential make_turn_credential(std::string_view secret, std::int64_t expiry_unix, std::string_view name);

// The `ice_servers` value of a welcome: one server with every URL and a credential for `name`
// that expires `ttl` after `now_unix`. `name` must need no JSON escaping (client ids are hex).
std::string ice_servers_json(const TurnOptions& turn, std::string_view name, std::int64_t now_unix);

}  // namespace relay
