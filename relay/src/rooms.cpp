/*
 * Keeps the room table: rooms by name, each socket's place in one room under a random client id,
 * and members homed on other processes under ids with the remote bit set. Each public method
 * updates that state and returns the deliveries it calls for, leaving any sending to the caller.
 * offered_by lists link offers to answers, so an answer reaches only those who offered since the
 * last answer. When a room's last local member leaves, the room is erased and its password wiped,
 * and the room is queued for take_closed if recording is on.
 */
#include "rooms.hpp"

#include <algorithm>

namespace relay {

namespace {

// Room passwords are the users' secrets: overwrite them before their memory is freed.
void wipe(std::string& s) noexcept {
    // Writes go through a volatile pointer so the zeroing is not dropped as a dead store before
    // the memory is freed.
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

}  // namespace

// a="ab", b="abc": n is 3, diff starts at 1 from the length test, and "ab" reads as "ab\0", so the
// result is false even though the shorter text's bytes all match.
bool equal_constant_time(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = std::max(a.size(), b.size());
    // A length difference alone makes the result false, so texts that differ only in trailing zero
    // bytes are not counted equal.
    unsigned diff = static_cast<unsigned>(a.size() != b.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Past its end a text reads as zeros; the only branches are on the (public) lengths.
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        // Every byte pair is folded into diff with no early exit, so the loop always runs n times.
        diff |= static_cast<unsigned>(x ^ y);
    }
    return diff == 0;
}

RoomTable::RoomTable(Limits limits, std::uint64_t seed) : limits_(limits), rng_(seed) {}

RoomTable::~RoomTable() {
    // Rooms still open at destruction get the same wipe that remove_from_room gives a closing
    // room.
    for (auto& [name, room] : rooms_) wipe(room.password);
}

std::string RoomTable::fresh_client_id(const Room& room) {
    static constexpr char hex[] = "0123456789abcdef";
    for (;;) {
        // Only the low 32 bits of the 64-bit draw are used, giving 8 hex digits.
        auto v = static_cast<std::uint32_t>(rng_());
        std::string id(8, '0');
        // Fills from the right, one nibble per step: v = 0x1a2b3c4d yields "1a2b3c4d".
        for (int i = 7; i >= 0; --i, v >>= 4) id[static_cast<std::size_t>(i)] = hex[v & 15];
        // Ids need only be unique within one room, remote members included; on a clash the loop
        // draws again.
        const bool taken = std::any_of(room.members.begin(), room.members.end(),
                                       [&](const Member& m) { return m.client_id == id; });
        if (!taken) return id;
    }
}

JoinResult RoomTable::join(SessionId who, std::string_view room_name, std::string_view password) {
    std::vector<Delivery> out;
    auto place = places_.find(who);
    // The match is by name only: no password is checked and no limit applies to a socket already
    // in the room.
    if (place != places_.end() && place->second.room_name == room_name) {
        // The client joins again on every reconnect notice: confirm, tell nobody.
        out.push_back({who, Delivery::Kind::welcome, place->second.client_id, nullptr});
        return {std::move(out), JoinOutcome::rejoined};
    }

    // The refusal takes the same shape for a full room and for a full table, so the client cannot
    // tell the two apart.
    const auto refuse_full = [&] {
        out.push_back({who, Delivery::Kind::error, {}, nullptr, relay_full});
        return JoinResult{std::move(out), JoinOutcome::full};
    };
    auto it = rooms_.find(std::string(room_name));
    const bool existing = it != rooms_.end();
    if (!existing) {
        // A new room is refused once max_rooms exist, whatever the password.
        if (rooms_.size() >= limits_.max_rooms) return refuse_full();
    } else {
        // The password first: only someone who could get in learns that the room is full.
        if (!equal_constant_time(it->second.password, password)) return {std::move(out), JoinOutcome::wrong_password};
        // Remote members count toward max_members here, not only members on this process.
        if (it->second.members.size() >= limits_.max_members) return refuse_full();
    }

    // Accepted: only now leave the old room, so a refused join changes nothing.
    if (place != places_.end()) remove_from_room(who, out);
    if (it == rooms_.end()) {
        it = rooms_.emplace(std::string(room_name), Room{}).first;
        // The first joiner's password becomes the room's; an empty one means every later empty
        // password matches.
        it->second.password.assign(password);
    }
    Room& room = it->second;
    std::string id = fresh_client_id(room);
    for (const Member& m : room.members)
        if (!is_remote(m.session)) out.push_back({m.session, Delivery::Kind::peer_joined, id, nullptr});
    room.members.push_back({who, id, {}});
    ++room.local;
    // The Room pointer stays valid while the room exists, because unordered_map nodes do not move
    // on rehash.
    places_[who] = Place{&room, it->first, id};
    out.push_back({who, Delivery::Kind::welcome, std::move(id), nullptr});
    return {std::move(out), existing ? JoinOutcome::joined : JoinOutcome::created};
}

std::vector<Delivery> RoomTable::offer(SessionId who, std::string_view to, std::shared_ptr<const std::string> text) {
    std::vector<Delivery> out;
    auto place = places_.find(who);
    if (place == places_.end()) return out;
    for (Member& m : place->second.room->members) {
        // An offer to oneself or to an unknown id produces no delivery.
        if (m.client_id == to && m.session != who) {
            // A member elsewhere: its own process remembers the offer for the answer.
            // Bounded by the room's size: each member appears once.
            if (!is_remote(m.session) && std::find(m.offered_by.begin(), m.offered_by.end(), who) == m.offered_by.end()) m.offered_by.push_back(who);
            out.push_back({m.session, Delivery::Kind::forward, {}, std::move(text)});
            break;
        }
    }
    return out;
}

std::vector<Delivery> RoomTable::answer(SessionId who, std::shared_ptr<const std::string> text) {
    std::vector<Delivery> out;
    auto place = places_.find(who);
    if (place == places_.end()) return out;
    auto& members = place->second.room->members;
    auto self = std::find_if(members.begin(), members.end(), [&](const Member& m) { return m.session == who; });
    if (self == members.end()) return out;
    // Moving then clearing leaves an empty list, so a second answer with no new offers goes
    // nowhere.
    std::vector<SessionId> offerers = std::move(self->offered_by);
    self->offered_by.clear();
    // Only offerers still in the room: one that left or moved on is not reached any more.
    for (const Member& m : members)
        if (std::find(offerers.begin(), offerers.end(), m.session) != offerers.end())
            out.push_back({m.session, Delivery::Kind::forward, {}, text});
    return out;
}

std::vector<Delivery> RoomTable::leave(SessionId who) {
    std::vector<Delivery> out;
    remove_from_room(who, out);
    return out;
}

void RoomTable::remove_from_room(SessionId who, std::vector<Delivery>& out) {
    auto place = places_.find(who);
    if (place == places_.end()) return;
    Room& room = *place->second.room;
    // The member is erased before the loop, so the leaver gets no peer_left about itself.
    std::erase_if(room.members, [&](const Member& m) { return m.session == who; });
    --room.local;
    for (const Member& m : room.members)
        if (!is_remote(m.session)) out.push_back({m.session, Delivery::Kind::peer_left, place->second.client_id, nullptr});
    // Remote members are dropped with the room; their ids and processes are kept in Closed for the
    // caller.
    if (room.local == 0) {
        // Members elsewhere are followed only while someone here shares the room with them.
        Closed closed{place->second.room_name, {}};
        for (const Member& m : room.members) {
            // at() assumes every remote member of the room has a record in remotes_.
            closed.others.emplace_back(m.client_id, remotes_.at(m.session).instance);
            remotes_.erase(m.session);
        }
        if (record_closed_) closed_.push_back(std::move(closed));
        auto it = rooms_.find(place->second.room_name);
        wipe(it->second.password);
        rooms_.erase(it);
    }
    // The place is erased last: it is read above for the room name and client id.
    places_.erase(place);
}

RoomTable::Room* RoomTable::find_room(std::string_view room) {
    auto it = rooms_.find(std::string(room));
    return it == rooms_.end() ? nullptr : &it->second;
}

RoomTable::Member* RoomTable::find_member(Room& room, std::string_view client_id) {
    for (Member& m : room.members)
        if (m.client_id == client_id) return &m;
    return nullptr;
}

bool RoomTable::add_remote(std::string_view room_name, std::string_view client_id, std::string_view instance,
                           bool announce, std::vector<Delivery>& out) {
    Room* room = find_room(room_name);
    // A duplicate client id is refused, whether the existing member is local or remote.
    if (!room || find_member(*room, client_id)) return false;
    // Joins on different processes at once may pass the cap together by a few; what other
    // processes say is bounded all the same, so a bad one cannot grow the table without end.
    if (room->members.size() >= 2 * limits_.max_members) return false;
    // Remote ids start at remote_bit|1 and only count up, so they never collide with local session
    // ids.
    const SessionId id = next_remote_++;
    if (announce)
        for (const Member& m : room->members)
            if (!is_remote(m.session)) out.push_back({m.session, Delivery::Kind::peer_joined, std::string(client_id), nullptr});
    room->members.push_back({id, std::string(client_id), {}});
    remotes_.emplace(id, RemoteMember{std::string(room_name), std::string(client_id), std::string(instance)});
    return true;
}

RoomTable::Member* RoomTable::find_remote(Room& room, std::string_view client_id, std::string_view instance) {
    Member* m = find_member(room, client_id);
    // A member claimed by one process cannot be removed or spoken for by another naming the same
    // client id.
    if (!m || !is_remote(m->session) || remotes_.at(m->session).instance != instance) return nullptr;
    return m;
}

void RoomTable::drop_remote(Room& room, std::string_view client_id, std::vector<Delivery>& out) {
    Member* m = find_member(room, client_id);
    if (!m || !is_remote(m->session)) return;
    const SessionId id = m->session;
    // One copy serves every notice below.
    const std::string gone(client_id);
    remotes_.erase(id);
    std::erase_if(room.members, [&](const Member& x) { return x.session == id; });
    for (Member& x : room.members) {
        // The dropped member is struck from every pending-offer list, so a later answer cannot
        // reach its retired id.
        std::erase(x.offered_by, id);
        if (!is_remote(x.session)) out.push_back({x.session, Delivery::Kind::peer_left, gone, nullptr});
    }
}

std::vector<Delivery> RoomTable::remove_remote(std::string_view room_name, std::string_view client_id,
                                               std::string_view instance) {
    std::vector<Delivery> out;
    Room* room = find_room(room_name);
    if (room && find_remote(*room, client_id, instance)) drop_remote(*room, client_id, out);
    return out;
}

std::vector<Delivery> RoomTable::remove_instance(std::string_view instance) {
    std::vector<Delivery> out;
    std::vector<std::pair<std::string, std::string>> gone;
    // Matches are collected first because drop_remote erases from remotes_, which would break this
    // iteration.
    for (const auto& [id, r] : remotes_)
        if (r.instance == instance) gone.emplace_back(r.room, r.client_id);
    for (const auto& [room, client_id] : gone) {
        if (Room* r = find_room(room)) drop_remote(*r, client_id, out);
    }
    return out;
}

std::vector<Delivery> RoomTable::remote_offer(std::string_view room_name, std::string_view instance, std::string_view from,
                                              std::string_view to, std::shared_ptr<const std::string> text) {
    std::vector<Delivery> out;
    Room* room = find_room(room_name);
    if (!room) return out;
    Member* sender = find_remote(*room, from, instance);
    Member* target = find_member(*room, to);
    // Forwards between two remote members are not relayed here; each target must be on this
    // process.
    if (!sender || !target || is_remote(target->session)) return out;
    // Recording the remote sender's session lets the target's answer() include it.
    if (std::find(target->offered_by.begin(), target->offered_by.end(), sender->session) == target->offered_by.end())
        target->offered_by.push_back(sender->session);
    out.push_back({target->session, Delivery::Kind::forward, {}, std::move(text)});
    return out;
}

std::vector<Delivery> RoomTable::remote_answer(std::string_view room_name, std::string_view instance,
                                               std::string_view from, const std::vector<std::string>& to,
                                               std::shared_ptr<const std::string> text) {
    std::vector<Delivery> out;
    Room* room = find_room(room_name);
    if (!room || !find_remote(*room, from, instance)) return out;
    for (const Member& m : room->members)
        if (!is_remote(m.session) && std::find(to.begin(), to.end(), m.client_id) != to.end())
            out.push_back({m.session, Delivery::Kind::forward, {}, text});
    return out;
}

const RoomTable::RemoteMember* RoomTable::remote(SessionId id) const {
    auto it = remotes_.find(id);
    return it == remotes_.end() ? nullptr : &it->second;
}

std::string RoomTable::room_of(SessionId who) const {
    auto it = places_.find(who);
    return it == places_.end() ? std::string() : it->second.room_name;
}

std::vector<std::string> RoomTable::local_ids(std::string_view room_name) const {
    std::vector<std::string> ids;
    auto it = rooms_.find(std::string(room_name));
    if (it == rooms_.end()) return ids;
    for (const Member& m : it->second.members)
        if (!is_remote(m.session)) ids.push_back(m.client_id);
    return ids;
}

std::vector<std::string> RoomTable::remote_instances(std::string_view room_name) const {
    std::vector<std::string> out;
    auto it = rooms_.find(std::string(room_name));
    if (it == rooms_.end()) return out;
    for (const Member& m : it->second.members) {
        if (!is_remote(m.session)) continue;
        const std::string& inst = remotes_.at(m.session).instance;
        // Each process appears once, in the order its first member appears.
        if (std::find(out.begin(), out.end(), inst) == out.end()) out.push_back(inst);
    }
    return out;
}

std::vector<std::string> RoomTable::room_names() const {
    std::vector<std::string> out;
    out.reserve(rooms_.size());
    for (const auto& [name, room] : rooms_) out.push_back(name);
    return out;
}

std::size_t RoomTable::member_count(std::string_view room) const {
    auto it = rooms_.find(std::string(room));
    // A missing room counts as zero members, local and remote together.
    return it == rooms_.end() ? 0 : it->second.members.size();
}

bool RoomTable::in_room(SessionId who, std::string_view room) const {
    auto it = places_.find(who);
    return it != places_.end() && it->second.room_name == room;
}

std::string RoomTable::client_id(SessionId who) const {
    auto it = places_.find(who);
    return it == places_.end() ? std::string() : it->second.client_id;
}

}  // namespace relay
