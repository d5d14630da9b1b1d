// What relay processes of a cluster say to each other over NATS. A line of space-separated
// fields, then for offers and answers a newline and the client's message exactly as received:
//   J <instance> <id>              a member joined the room (on the room's subject)
//   L <instance> <id>              a member left it
//   H <instance> <id>,<id>...      the members this process has in the room, in reply to a J
//   O <instance> <from> <to>       an offer for a member elsewhere
//   A <instance> <from> <to>,...   an answer for members elsewhere that offered to its sender
//   B <instance>                   a heartbeat (on beat_subject)
//   G <instance>                   a process that stops
// Everything from NATS is untrusted input: decoding is strict and bounded, and anything else
// is not a message.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relay::cluster {

struct Message {
    enum class Kind : char { join = 'J', leave = 'L', here = 'H', offer = 'O', answer = 'A', beat = 'B', gone = 'G' };
    Kind kind;
    std::string instance;
    std::string from;              // join, leave, offer, answer: the member concerned
    std::vector<std::string> ids;  // here: the members; offer, answer: the receivers
    std::string text;              // offer, answer
};

std::string encode(const Message& m);
// max_text: the longest client message; max_ids: the most ids one message may list.
std::optional<Message> decode(std::string_view data, std::size_t max_text, std::size_t max_ids);

}  // namespace relay::cluster
