// TURN credentials against values computed outside the relay (openssl dgst -sha1 -hmac ... | base64),
// the welcome's ice_servers as a JSON reader sees it, and where the secret may come from.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol.hpp"
#include "turn_credentials.hpp"

namespace relay {
namespace {

using nlohmann::json;

// Checks TURN credentials against precomputed HMAC-SHA1 values, the welcome's ice_servers as JSON,
// which TURN URLs are accepted, and how a secret is read from a file. make_turn_credential yields
// the username "expiry:name" and a credential. ice_servers_json adds the ttl to the given time to
// get the expiry and puts the credential and URLs into a single server entry, which
// welcome_message can embed. valid_turn_url and read_secret_file are checked on accepted and
// refused inputs.
TEST(TurnCredential, MatchesHmacSha1OfTheUserName) {
    struct Case {
        std::string secret;
        std::int64_t expiry;
        const char* name;
        const char* credential;
    };
    const Case cases[] = {
        {"north-sea-secret", 1700000000, "0a1b2c3d", "yfnF5xdUk4XVejUrMuaw7/f/PKM="},
        {"north-sea-secret", 1700003600, "ffffffff", "a7yrFKRhgkGf9ND53ZzCE92owIT="},
        // Longer than SHA-1's block: HMAC hashes such a key first.
        {std::string(100, 'k'), 1700000000, "0a1b2c3d", "GkiDs470gXIjuAXf6kgwWcK3ziM="},
    };
    for (const Case& c : cases) {
        const TurnCredential t = make_turn_credential(c.secret, c.expiry, c.name);
        // The expiry and name joined by a colon: 1700000000 and "0a1b2c3d" give
        // "1700000000:0a1b2c3d".
        EXPECT_EQ(t.username, std::to_string(c.expiry) + ":" + c.name);
        EXPECT_EQ(t.credential, c.credential) << c.name;
    }
}

TEST(TurnCredential, IceServersCarryEveryUrlAndExpireAfterTheTtl) {
    TurnOptions turn;
    turn.urls = {"turn:turn.example.org:3478?transport=udp", "turns:turn.example.org:5349?transport=tcp"};
    turn.secret = Secret(std::string_view("north-sea-secret"));
    turn.ttl = std::chrono::seconds(3600);
    // 1700000000 plus the 3600-second ttl gives 1700003600, so the username and credential match
    // the second case of the test above.
    const json servers = json::parse(ice_servers_json(turn, "ffffffff", 1700000000));
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0]["urls"], json(turn.urls));
    EXPECT_EQ(servers[0]["username"], "1700003600:ffffffff");
    EXPECT_EQ(servers[0]["credential"], "a7yrFKRhgkGf9ND53ZzCE92owIT=");

    // The welcome gains the field; without TURN it stays as it always was.
    const json welcome = json::parse(welcome_message("ffffffff", ice_servers_json(turn, "ffffffff", 1700000000)));
    EXPECT_EQ(welcome["type"], "welcome");
    EXPECT_EQ(welcome["clientId"], "ffffffff");
    EXPECT_EQ(welcome["ice_servers"], servers);
    // Without the second argument the welcome is compared as exact text, with no ice_servers
    // field.
    EXPECT_EQ(welcome_message("ffffffff"), R"({"type":"welcome","clientId":"ffffffff"})");
}

TEST(TurnUrl, OnlyTurnUrlsThatNeedNoEscaping) {
    for (const std::string url : {"turn:127.0.0.1:3478", "turn:turn.example.org:3478?transport=tcp", "turns:[::1]:5349"})
        EXPECT_TRUE(valid_turn_url(url)) << url;
    // Covers an empty host, other schemes, an uppercase scheme, space, quote, backslash, newline,
    // non-ASCII bytes and a URL over the length limit.
    const std::vector<std::string> refused = {"", "turn:", "turns:", "stun:stun.example.org", "http://x", "TURN:x", "turn:a b",
                                  "turn:a\"b", "turn:a\\b", "turn:a\nb", "turn:caf\xc3\xa9",
                                  "turn:" + std::string(max_turn_url_bytes, 'a')};
    for (const std::string& url : refused)
        EXPECT_FALSE(valid_turn_url(url)) << url;
    // "turn:" is five bytes, so this URL is exactly max_turn_url_bytes long and accepted, while
    // the refused one above is five bytes longer.
    EXPECT_TRUE(valid_turn_url("turn:" + std::string(max_turn_url_bytes - 5, 'a')));
}

TEST(TurnSecret, FromAFileLessTrailingLineBreaks) {
    // The process id keeps concurrent runs out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("turn-secret-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto write = [&](const std::string& name, const std::string& content) {
        // Binary mode writes "\r\n" bytes unchanged, so the trimming is tested on them.
        std::ofstream(dir / name, std::ios::binary) << content;
        return (dir / name).string();
    };
    struct Case {
        std::string content;
        std::string secret;  // empty: refused
    };
    // Trailing spaces, tabs and line breaks are dropped and leading ones kept. Exactly
    // max_turn_secret_bytes is accepted and one byte more is refused, as are a file of only line
    // breaks and an empty file.
    const Case cases[] = {
        {"s3cret\n", "s3cret"},
        {"s3cret\r\n\n", "s3cret"},
        {" inner space kept \t\n", " inner space kept"},
        {std::string(max_turn_secret_bytes, 'x'), std::string(max_turn_secret_bytes, 'x')},
        {std::string(max_turn_secret_bytes + 1, 'x'), ""},
        {"\n\n", ""},
        {"", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string error;
        const Secret s = read_secret_file(write("s" + std::to_string(n++), c.content), error);
        EXPECT_EQ(std::string(s.view()), c.secret) << c.content.size();
        // An error is reported exactly when the secret is refused.
        EXPECT_EQ(error.empty(), !c.secret.empty());
        // The reason names the file, never what is in it.
        EXPECT_EQ(error.find("xxxx"), std::string::npos);
    }
    std::string error;
    // A missing file yields an empty secret and an error that names the path.
    EXPECT_TRUE(read_secret_file((dir / "missing").string(), error).empty());
    EXPECT_NE(error.find("missing"), std::string::npos);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace relay
