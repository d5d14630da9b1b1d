// How relay processes of a cluster name things on NATS. Room names are client input: they
// never appear in a subject or a key, only a hash of them does.
#pragma once

#include <string>
#include <string_view>

namespace relay::cluster {

inline constexpr std::size_t instance_id_chars = 16;  // hex
inline constexpr std::size_t client_id_chars = 8;     // hex, as the room table makes them
inline constexpr std::size_t room_token_chars = 32;   // hex: the first 128 bits of a SHA-256

// Every process's heartbeats and farewells.
inline constexpr std::string_view beat_subject = "roamlet.beat";
// The JetStream key-value bucket holding each room's access record.
inline constexpr std::string_view rooms_bucket = "roamlet_rooms";

// The room's name on NATS: a key in rooms_bucket and the last token of its subject.
std::string room_token(std::string_view room);
// Where the processes with members in the room tell each other about them.
std::string room_subject(std::string_view token);
// The token of a room subject, or empty when the subject is not one.
std::string_view token_of_subject(std::string_view subject);

// A fresh random id for this process.
std::string new_instance_id();

bool is_hex(std::string_view s, std::size_t chars);

}  // namespace relay::cluster
