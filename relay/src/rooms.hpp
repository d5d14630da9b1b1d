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
#include <utility>
#include <vector>

namespace relay {

using SessionId = std::uint64_t;

// Members homed on another relay process of a cluster stand in the table under ids with this
// bit set. Deliveries to them are only ever forwards (offers, answers), which the server carries
// over the cluster; notices about them go only to the members on this process.
inline constexpr SessionId remote_bit = SessionId{1} << 63;
inline constexpr bool is_remote(SessionId s) { return (s & remote_bit) != 0; }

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

    // Members on other processes of a cluster (see remote_bit). Each does nothing when the room
    // has no member on this process (such rooms are not followed) or names no such member.
    // A member that joined elsewhere: the members here are told when `announce` (a `here`
    // listing of members already in the room tells nobody). False when the id is taken.
    bool add_remote(std::string_view room, std::string_view client_id, std::string_view instance, bool announce,
                    std::vector<Delivery>& out);
    std::vector<Delivery> remove_remote(std::string_view room, std::string_view client_id, std::string_view instance);
    // Every member of a process that is gone.
    std::vector<Delivery> remove_instance(std::string_view instance);
    // An offer from a member elsewhere to a member here (remembered for its answer).
    std::vector<Delivery> remote_offer(std::string_view room, std::string_view instance, std::string_view from,
                                       std::string_view to, std::shared_ptr<const std::string> text);
    // An answer from a member elsewhere to those of `to` that are here.
    std::vector<Delivery> remote_answer(std::string_view room, std::string_view instance, std::string_view from,
                                        const std::vector<std::string>& to, std::shared_ptr<const std::string> text);
    struct RemoteMember {
        std::string room;
        std::string client_id;
        std::string instance;
    };
    const RemoteMember* remote(SessionId id) const;
    // The room the socket is in, or empty.
    std::string room_of(SessionId who) const;
    // Client ids of the room's members on this process; the other processes they share it with.
    std::vector<std::string> local_ids(std::string_view room) const;
    std::vector<std::string> remote_instances(std::string_view room) const;
    // Rooms whose last member here has gone since the last call, each with the members on
    // other processes still known in it.
    struct Closed {
        std::string room;
        std::vector<std::pair<std::string, std::string>> others;  // members elsewhere: client id, process
    };
    std::vector<Closed> take_closed() { return std::exchange(closed_, {}); }
    void record_closed(bool on) { record_closed_ = on; }  // off (the default) alone
    std::vector<std::string> room_names() const;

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
        std::size_t local = 0;  // members on this process
    };
    struct Place {
        Room* room;
        std::string room_name;
        std::string client_id;
    };

    std::string fresh_client_id(const Room& room);
    void remove_from_room(SessionId who, std::vector<Delivery>& out);

    Room* find_room(std::string_view room);
    Member* find_member(Room& room, std::string_view client_id);
    // The member of another process with this id, or null.
    Member* find_remote(Room& room, std::string_view client_id, std::string_view instance);
    void drop_remote(Room& room, std::string_view client_id, std::vector<Delivery>& out);

    Limits limits_;
    std::mt19937_64 rng_;
    std::unordered_map<SessionId, RemoteMember> remotes_;
    SessionId next_remote_ = remote_bit | 1;
    std::vector<Closed> closed_;
    bool record_closed_ = false;
    std::unordered_map<std::string, Room> rooms_;
    std::unordered_map<SessionId, Place> places_;
};

// Equality of two texts in time that depends only on their lengths.
bool equal_constant_time(std::string_view a, std::string_view b) noexcept;

}  // namespace relay
