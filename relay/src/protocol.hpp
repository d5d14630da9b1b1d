// The relay's wire format: JSON text messages, each an object with a string `type`.
// Reading checks only what routing needs; forwarded messages travel as received.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace relay {

inline constexpr std::size_t max_room_name_bytes = 64;
inline constexpr std::size_t max_password_bytes = 1024;  // keeps stored passwords small

struct JoinMessage {
    std::string room;
    std::string password;  // empty when the client sent none
    JoinMessage() = default;
    JoinMessage(const JoinMessage&) = delete;
    JoinMessage& operator=(const JoinMessage&) = delete;
    JoinMessage(JoinMessage&&) = default;
    JoinMessage& operator=(JoinMessage&&) = default;
    ~JoinMessage();  // wipes the password
};
struct OfferMessage {
    std::string to;
};
struct AnswerMessage {};

using ClientMessage = std::variant<JoinMessage, OfferMessage, AnswerMessage>;

// The message, or nothing when it is not JSON, not an object, of an unknown type or
// with a field of the wrong type: such messages are dropped without a reply.
std::optional<ClientMessage> parse_client_message(std::string_view text);

// `ice_servers`, when given, is the JSON array of TURN servers the member may use
// (ice_servers_json); without it the welcome is today's.
std::string welcome_message(std::string_view client_id, std::string_view ice_servers = {});
std::string peer_joined_message(std::string_view client_id);
std::string peer_left_message(std::string_view client_id);
// {"type":"error","message":...}: something the client shows to its user.
std::string error_message(std::string_view message);

}  // namespace relay
