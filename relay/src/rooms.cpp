#include "rooms.hpp"

#include <algorithm>

namespace relay {

namespace {

// Room passwords are the users' secrets: overwrite them before their memory is freed.
void wipe(std::string& s) noexcept {
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

}  // namespace

bool equal_constant_time(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = std::max(a.size(), b.size());
    unsigned diff = static_cast<unsigned>(a.size() != b.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Past its end a text reads as zeros; the only branches are on the (public) lengths.
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned>(x ^ y);
    }
    return diff == 0;
}

RoomTable::RoomTable(Limits limits, std::uint64_t seed) : limits_(limits), rng_(seed) {}

RoomTable::~RoomTable() {
    for (auto& [name, room] : rooms_) wipe(room.password);
}

std::string RoomTable::fresh_client_id(const Room& room) {
    static constexpr char hex[] = "0123456789abcdef";
    for (;;) {
        auto v = static_cast<std::uint32_t>(rng_());
        std::string id(8, '0');
        for (int i = 7; i >= 0; --i, v >>= 4) id[static_cast<std::size_t>(i)] = hex[v & 15];
        const bool taken = std::any_of(room.members.begin(), room.members.end(),
                                       [&](const Member& m) { return m.client_id == id; });
        if (!taken) return id;
    }
}

JoinResult RoomTable::join(SessionId who, std::string_view room_name, std::string_view password) {
    std::vector<Delivery> out;
    auto place = places_.find(who);
    if (place != places_.end() && place->second.room_name == room_name) {
        // The client joins again on every reconnect notice: confirm, tell nobody.
        out.push_back({who, Delivery::Kind::welcome, place->second.client_id, nullptr});
        return {std::move(out), JoinOutcome::rejoined};
    }

    const auto refuse_full = [&] {
        out.push_back({who, Delivery::Kind::error, {}, nullptr, relay_full});
        return JoinResult{std::move(out), JoinOutcome::full};
    };
    auto it = rooms_.find(std::string(room_name));
    const bool existing = it != rooms_.end();
    if (!existing) {
        if (rooms_.size() >= limits_.max_rooms) return refuse_full();
    } else {
        // The password first: only someone who could get in learns that the room is full.
        if (!equal_constant_time(it->second.password, password)) return {std::move(out), JoinOutcome::wrong_password};
        if (it->second.members.size() >= limits_.max_members) return refuse_full();
    }

    // Accepted: only now leave the old room, so a refused join changes nothing.
    if (place != places_.end()) remove_from_room(who, out);
    if (it == rooms_.end()) {
        it = rooms_.emplace(std::string(room_name), Room{}).first;
        it->second.password.assign(password);
    }
    Room& room = it->second;
    std::string id = fresh_client_id(room);
    for (const Member& m : room.members) out.push_back({m.session, Delivery::Kind::peer_joined, id, nullptr});
    room.members.push_back({who, id, {}});
    places_[who] = Place{&room, it->first, id};
    out.push_back({who, Delivery::Kind::welcome, std::move(id), nullptr});
    return {std::move(out), existing ? JoinOutcome::joined : JoinOutcome::created};
}

std::vector<Delivery> RoomTable::offer(SessionId who, std::string_view to, std::shared_ptr<const std::string> text) {
    std::vector<Delivery> out;
    auto place = places_.find(who);
    if (place == places_.end()) return out;
    for (Member& m : place->second.room->members) {
        if (m.client_id == to && m.session != who) {
            // Bounded by the room's size: each member appears once.
            if (std::find(m.offered_by.begin(), m.offered_by.end(), who) == m.offered_by.end()) m.offered_by.push_back(who);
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
    std::erase_if(room.members, [&](const Member& m) { return m.session == who; });
    for (const Member& m : room.members)
        out.push_back({m.session, Delivery::Kind::peer_left, place->second.client_id, nullptr});
    if (room.members.empty()) {
        auto it = rooms_.find(place->second.room_name);
        wipe(it->second.password);
        rooms_.erase(it);
    }
    places_.erase(place);
}

std::size_t RoomTable::member_count(std::string_view room) const {
    auto it = rooms_.find(std::string(room));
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
