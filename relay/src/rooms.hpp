// The room table: which socket is in which room under which client id, and who must
// receive what when a socket joins, leaves or sends an offer or an answer. Plain logic
// with no I/O, so the server only has to carry the returned deliveries to the sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace relay {

using SessionId = std::uint64_t;

struct Limits {
    std::size_t max_rooms = 10'000;      // bounds the table's memory against room spraying
    std::size_t max_members = 64;        // a pairing room is a handful of devices
};

// What a client is told when the relay cannot take it in (a full room, too many rooms, too
// many sockets from its address): something it can show, where silence would look like a hang.
inline constexpr std::string_view relay_full = "Relay full";

// One message for one socket. Forwarded messages share the sender's original text.
struct Delivery {
    enum class Kind { welcome, peer_joined, peer_left, forward, error };
    SessionId to;
    Kind kind;
    std::string client_id;                      // welcome / peer_joined / peer_left
    std::shared_ptr<const std::string> text;    // forward: the message exactly as received
    std::string_view error = {};                // error: what the client is told
};

enum class JoinOutcome {
    rejoined,        // already in that room: confirmed, nothing checked
    created,         // a new room, with the password given
    joined,          // an existing room whose password matched
    wrong_password,  // ignored in silence: a guesser learns nothing
    full,            // the room has all its members, or no room can be made: told "Relay full"
};

struct JoinResult {
    std::vector<Delivery> deliveries;
    JoinOutcome outcome;
};

class RoomTable {
public:
    explicit RoomTable(Limits limits = {}, std::uint64_t seed = std::random_device{}());
    ~RoomTable();
    RoomTable(const RoomTable&) = delete;
    RoomTable& operator=(const RoomTable&) = delete;

    // Puts the socket into `room` (moving it out of any other room). A join with the wrong
    // password is ignored; one into a full room or creating a room past the room limit is
    // answered with an error. A refused join leaves the socket where it was.
    JoinResult join(SessionId who, std::string_view room, std::string_view password);
    // Sends `text` to the member of the sender's room whose client id is `to`.
    std::vector<Delivery> offer(SessionId who, std::string_view to, std::shared_ptr<const std::string> text);
    // Sends `text` to the members of the sender's room that sent it an offer since its last
    // answer; an answer that answers nobody goes nowhere. Other guests never see it.
    std::vector<Delivery> answer(SessionId who, std::shared_ptr<const std::string> text);
    // The socket has gone: its room's other members are told.
    std::vector<Delivery> leave(SessionId who);

    // For tests and diagnostics.
    std::size_t room_count() const { return rooms_.size(); }
    std::size_t member_count(std::string_view room) const;
    bool in_room(SessionId who, std::string_view room) const;
    // The client id of the socket, or empty when it is in no room.
    std::string client_id(SessionId who) const;

private:
    struct Member {
        SessionId session;
        std::string client_id;
        std::vector<SessionId> offered_by;  // members whose offers this one has not answered yet
    };
    struct Room {
        std::string password;  // empty: none
        std::vector<Member> members;
    };
    struct Place {
        Room* room;
        std::string room_name;
        std::string client_id;
    };

    std::string fresh_client_id(const Room& room);
    void remove_from_room(SessionId who, std::vector<Delivery>& out);

    Limits limits_;
    std::mt19937_64 rng_;
    std::unordered_map<std::string, Room> rooms_;
    std::unordered_map<SessionId, Place> places_;
};

// Equality of two texts in time that depends only on their lengths.
bool equal_constant_time(std::string_view a, std::string_view b) noexcept;

}  // namespace relay
