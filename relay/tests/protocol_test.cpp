// Reading client messages (what is accepted, what is dropped) and the messages the relay writes.
#include "protocol.hpp"
#include "rooms.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace relay {
namespace {

// The four outcomes a row can expect: the text is refused, or it is read as one of three message
// kinds.
enum class Read { dropped, join, offer, answer };

// One input text and the outcome parse_client_message must give for it.
struct Row {
    std::string text;
    Read expect;
};

// Maps a parse result to a Read value. Join and offer are tested explicitly, and any other
// alternative the result holds is reported as answer.
Read kind_of(const std::optional<ClientMessage>& m) {
    if (!m) return Read::dropped;
    if (std::holds_alternative<JoinMessage>(*m)) return Read::join;
    if (std::holds_alternative<OfferMessage>(*m)) return Read::offer;
    return Read::answer;
}

TEST(ParseClientMessage, AcceptsOrDrops) {
    // A 64-character room name is accepted. The row that appends one more character is dropped, so
    // the rows pin 64 as the longest room name accepted.
    const std::string room64(64, 'r');
    // Builds n opening brackets followed by n closing ones; for example, nested(2) gives "[[]]".
    // The rows use depth 60, which must be read, and depth 5000, which must be dropped.
    auto nested = [](int n) { return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']'); };
    // Rows are grouped by what decides the outcome. The message kind comes only from the top-level
    // "type" member, and each kind requires its own member types: a non-empty room, an optional
    // string or null pw of at most 1024 characters, a non-null code, and a string "to" for offers.
    const std::vector<Row> rows = {
        // Not a message at all.
        {"", Read::dropped},
        {"join", Read::dropped},
        {"[]", Read::dropped},
        {R"(["type","join"])", Read::dropped},
        {R"("join")", Read::dropped},
        {"42", Read::dropped},
        {"null", Read::dropped},
        {R"({"type":"join","room":"r"} x)", Read::dropped},
        {R"({"type":"join","room":"r")", Read::dropped},
        {R"({"type":"join","room":"r"} {})", Read::dropped},
        // Type missing, of the wrong kind or unknown.
        {R"({"room":"r"})", Read::dropped},
        {R"({"type":1,"room":"r"})", Read::dropped},
        {R"({"type":["join"],"room":"r"})", Read::dropped},
        {R"({"type":"hello"})", Read::dropped},
        {R"({"type":"welcome","clientId":"x"})", Read::dropped},
        {R"({"type":"JOIN","room":"r"})", Read::dropped},
        // A nested "type" is not the message's type.
        {R"({"x":{"type":"join","room":"r"}})", Read::dropped},
        // join
        {R"({"type":"join","room":"a1b2c3d4-e5f"})", Read::join},
        {" \r\n\t{ \"\\u0074ype\" : \"join\" , \"room\" : \"r\" } \n", Read::join},
        // A lone surrogate escape is kept, as browsers' JSON readers keep it.
        {R"({"type":"join","room":"\ud800"})", Read::join},
        {R"({"type":"join","room":"r","pw":"s"})", Read::join},
        {R"({"type":"join","room":"r","pw":null})", Read::join},
        {R"({"type":"join","room":")" + room64 + R"("})", Read::join},
        {R"({"type":"join","room":")" + room64 + R"(x"})", Read::dropped},
        {R"({"type":"join","room":""})", Read::dropped},
        {R"({"type":"join"})", Read::dropped},
        {R"({"type":"join","room":7})", Read::dropped},
        {R"({"type":"join","room":"r","pw":7})", Read::dropped},
        {R"({"type":"join","room":"r","pw":{"a":1}})", Read::dropped},
        {R"({"type":"join","room":"r","pw":")" + std::string(1025, 'p') + R"("})", Read::dropped},
        // The last of repeated members counts.
        {R"({"type":"offer","type":"join","room":"r"})", Read::join},
        {R"({"type":"join","room":5,"room":"r"})", Read::join},
        // offer
        {R"({"type":"offer","code":{"type":"offer","sdp":"v=0"},"connId":"c1","to":"0a1b2c3d"})", Read::offer},
        {R"({"type":"offer","code":"o|c1|dj0w","connId":3,"to":"0a1b2c3d"})", Read::offer},
        {R"({"type":"offer","code":)" + nested(60) + R"(,"to":"0a1b2c3d"})", Read::offer},
        // Nesting is bounded: nothing a client sends comes near it.
        {R"({"type":"offer","code":)" + nested(5000) + R"(,"to":"0a1b2c3d"})", Read::dropped},
        {R"({"type":"offer","code":{},"to":5})", Read::dropped},
        {R"({"type":"offer","code":{}})", Read::dropped},
        {R"({"type":"offer","to":"0a1b2c3d"})", Read::dropped},
        {R"({"type":"offer","code":null,"to":"0a1b2c3d"})", Read::dropped},
        // answer
        {R"({"type":"answer","code":{"sdp":"v=0"},"connId":"c1","from":"0a1b2c3d","display_name":"Ann"})", Read::answer},
        {R"({"type":"answer","code":{},"from":null})", Read::answer},
        {R"({"type":"answer","code":{}})", Read::answer},
        {R"({"type":"answer","from":"0a1b2c3d"})", Read::dropped},
        {R"({"type":"answer","code":{},"from":1})", Read::dropped},
        {R"({"type":"answer","code":{},"display_name":["x"]})", Read::dropped},
    };
    // Only the first 120 characters are printed on failure, so the long padded and deeply nested
    // rows stay readable.
    for (const Row& r : rows)
        EXPECT_EQ(kind_of(parse_client_message(r.text)), r.expect) << r.text.substr(0, 120);
}

TEST(ParseClientMessage, KeepsTheFieldsRoutingNeeds) {
    auto join = parse_client_message(R"({"type":"join","room":"r\u00e9\ud83d\ude00\n","pw":"p\"w\\\/"})");
    ASSERT_TRUE(join && std::holds_alternative<JoinMessage>(*join));
    EXPECT_EQ(std::get<JoinMessage>(*join).room, "r\xc3\xa9\xf0\x9f\x98\x80\n");
    EXPECT_EQ(std::get<JoinMessage>(*join).password, "p\"w\\/");

    auto no_pw = parse_client_message(R"({"type":"join","room":"r"})");
    // A join without pw yields an empty password rather than being dropped.
    EXPECT_EQ(std::get<JoinMessage>(*no_pw).password, "");

    // Members appear out of order here, and code holds its own "to". The offer's target must come
    // from the top-level "to", so "x" is expected, not "y".
    auto offer = parse_client_message(R"({"to":"x","code":{"to":"y"},"type":"offer"})");
    ASSERT_TRUE(offer && std::holds_alternative<OfferMessage>(*offer));
    EXPECT_EQ(std::get<OfferMessage>(*offer).to, "x");
}

// The reader checks the whole text as strictly as a full JSON parser does.
TEST(ParseClientMessage, AgreesWithAFullParserOnSyntax) {
    // Each value is placed as the x member of an otherwise valid answer. Only that value's syntax
    // can then change the outcome. The list mixes valid JSON with near-misses such as a leading
    // zero, a trailing dot, hex, raw control characters in strings, and trailing commas.
    const std::vector<std::string> values = {
        "0", "-0", "12", "-12.5e+3", "1E5", "1e-0", "01", "1.", ".5", "1e", "-", "+1", "--1", "1.5.2", "0x10",
        "true", "false", "null", "tru", "nulll", "True", "NaN",
        R"("")", R"("a\"b")", R"("\u00e9\u20AC")", R"("\u12")", R"("\u12G4")", R"("\x41")", R"("\/")",
        "\"tab\there\"", "\"line\nbreak\"", R"("unterminated)", R"("trailing\")",
        "[]", "[1,2]", "[1,]", "[,]", "[1 2]", "[[[]]]", "[", "]",
        "{}", R"({"a":1})", R"({"a":1,})", R"({a:1})", R"({"a" 1})", R"({"a":1 "b":2})", R"({"a":{"b":[{}]}})",
        R"({"a":1}})", "{", R"({"a"})", R"({,})",
    };
    for (const std::string& v : values) {
        // An answer whose code is {} is accepted on its own, as the rows above show. Any rejection
        // therefore comes from the value v.
        const std::string text = R"({"type":"answer","code":{},"x":)" + v + "}";
        // nlohmann::json::accept serves as the reference: parse_client_message must accept exactly
        // the texts it accepts.
        EXPECT_EQ(parse_client_message(text).has_value(), nlohmann::json::accept(text)) << text;
    }
}

// Most checks compare parsed JSON, so member order and spacing are free. The relay_full check is
// the exception and fixes the exact bytes.
TEST(ServerMessages, AreTheJsonObjectsClientsRead) {
    using nlohmann::json;
    EXPECT_EQ(json::parse(welcome_message("0a1b2c3d")), (json{{"type", "welcome"}, {"clientId", "0a1b2c3d"}}));
    EXPECT_EQ(json::parse(peer_joined_message("ffffffff")), (json{{"type", "peer_joined"}, {"clientId", "ffffffff"}}));
    EXPECT_EQ(json::parse(peer_left_message("00000000")), (json{{"type", "peer_left"}, {"clientId", "00000000"}}));
    // Clients match this text as it is.
    EXPECT_EQ(error_message(relay_full), R"({"type":"error","message":"Relay full"})");
    // The strings cover a quote, a backslash, a newline, control bytes 0x01 and 0x1f, and UTF-8.
    // Each must survive as an escaped JSON string that parses back to the same bytes.
    for (const std::string m : {"", "say \"hi\"", "back\\slash", "line\nbreak\x01\x1f", "caf\xc3\xa9"})
        EXPECT_EQ(json::parse(error_message(m)), (json{{"type", "error"}, {"message", m}})) << m;
}

}  // namespace
}  // namespace relay
