// The pure parts of relays sharing rooms: names on NATS, the messages between processes, the
// stored access rule, and the room table's members on other processes.
#include <gtest/gtest.h>

#include <algorithm>

#include "cluster/access.hpp"
#include "cluster/codec.hpp"
#include "cluster/subjects.hpp"
#include "rooms.hpp"

namespace relay::cluster {
namespace {

const std::string inst = "0123456789abcdef";
const std::string other = "fedcba9876543210";

TEST(ClusterNames, RoomNamesAppearOnlyAsAFixedLengthHash) {
    const std::string token = room_token("Room with spaces.and.dots>*");
    EXPECT_TRUE(is_hex(token, room_token_chars));
    EXPECT_EQ(token, room_token("Room with spaces.and.dots>*"));
    EXPECT_NE(token, room_token("Room with spaces.and.dots>"));
    EXPECT_EQ(room_subject(token), "roamlet.room." + token);
    EXPECT_EQ(token_of_subject(room_subject(token)), token);
    EXPECT_EQ(token_of_subject("roamlet.room.xyz"), "");
    EXPECT_EQ(token_of_subject("roamlet.beat"), "");
    EXPECT_TRUE(is_hex(new_instance_id(), instance_id_chars));
    EXPECT_NE(new_instance_id(), new_instance_id());
}

TEST(ClusterCodec, EveryKindRoundTrips) {
    using K = Message::Kind;
    const std::vector<Message> all = {
        {K::join, inst, "0000abcd", {}, {}},
        {K::leave, inst, "0000abcd", {}, {}},
        {K::here, inst, {}, {"00000001", "00000002"}, {}},
        {K::offer, inst, "00000001", {"00000002"}, R"({"type":"offer","to":"00000002","code":"x"})"},
        {K::answer, inst, "00000001", {"00000002", "00000003"}, "{\"type\":\"answer\",\n\"code\":1}"},
        {K::beat, inst, {}, {}, {}},
        {K::gone, inst, {}, {}, {}},
    };
    for (const Message& m : all) {
        const std::string wire = encode(m);
        auto back = decode(wire, 1024, 8);
        ASSERT_TRUE(back) << wire;
        EXPECT_EQ(back->kind, m.kind);
        EXPECT_EQ(back->instance, m.instance);
        EXPECT_EQ(back->from, m.from);
        EXPECT_EQ(back->ids, m.ids);
        EXPECT_EQ(back->text, m.text);
    }
}

TEST(ClusterCodec, AnythingElseIsNotAMessage) {
    const std::string ok_offer = "O " + inst + " 00000001 00000002\n{}";
    ASSERT_TRUE(decode(ok_offer, 16, 4));
    const std::vector<std::string> bad = {
        "",
        "J",
        "X " + inst,
        "B " + inst + " ",                          // a stray space
        "B  " + inst,
        "B " + inst.substr(1),                      // a short id
        "B 0123456789ABCDEF",                       // upper case
        "J " + inst,                                // no member
        "J " + inst + " 0000abc",                   // a short member id
        "J " + inst + " 0000abcd extra",
        "H " + inst + " ",                          // no members
        "H " + inst + " 00000001,",                 // an empty one
        "H " + inst + " 00000001,,00000002",
        "H " + inst + " 00000001,00000002,00000003,00000004,00000005",  // more than max_ids
        "O " + inst + " 00000001 00000002",         // no text
        "O " + inst + " 00000001 00000002\n",       // empty text
        "O " + inst + " 00000001 00000002,00000003\n{}",  // an offer has one receiver
        "O " + inst + " 00000001 00000002\n" + std::string(17, 'x'),  // longer than max_text
        "B " + inst + "\nx",
    };
    for (const std::string& b : bad) EXPECT_FALSE(decode(b, 16, 4)) << b;
}

TEST(ClusterAccess, RecordsHoldNoPasswordAndCheckIt) {
    const std::string open = make_access_record("");
    EXPECT_TRUE(access_matches(open, ""));
    EXPECT_FALSE(access_matches(open, "x"));

    const std::string a = make_access_record("secret token");
    const std::string b = make_access_record("secret token");
    EXPECT_NE(a, b) << "salted";
    EXPECT_EQ(a.find("secret"), std::string::npos);
    EXPECT_TRUE(valid_access_record(a));
    EXPECT_TRUE(access_matches(a, "secret token"));
    EXPECT_TRUE(access_matches(b, "secret token"));
    EXPECT_FALSE(access_matches(a, "secret toke"));
    EXPECT_FALSE(access_matches(a, ""));
    // A record of an unknown form lets nobody in.
    EXPECT_FALSE(access_matches("v2.open", ""));
    EXPECT_FALSE(access_matches(a.substr(0, a.size() - 1), "secret token"));
    EXPECT_FALSE(access_matches("", ""));
}

}  // namespace
}  // namespace relay::cluster

namespace relay {
namespace {

using Kind = Delivery::Kind;

// The deliveries as "session<kind id" lines, sorted.
std::vector<std::string> lines(const std::vector<Delivery>& out) {
    std::vector<std::string> v;
    for (const Delivery& d : out) {
        const std::string to = is_remote(d.to) ? "remote" : std::to_string(d.to);
        switch (d.kind) {
            case Kind::welcome: v.push_back(to + "<welcome"); break;
            case Kind::peer_joined: v.push_back(to + "<peer_joined " + d.client_id); break;
            case Kind::peer_left: v.push_back(to + "<peer_left " + d.client_id); break;
            case Kind::forward: v.push_back(to + "<forward " + *d.text); break;
            case Kind::error: v.push_back(to + "<error"); break;
        }
    }
    std::sort(v.begin(), v.end());
    return v;
}

TEST(RoomsWithMembersElsewhere, NoticesGoOnlyToMembersHereAndForwardsCrossOver) {
    RoomTable t({10, 3}, 7);
    t.record_closed(true);
    t.join(1, "r", "");
    const std::string a = t.client_id(1);
    std::vector<Delivery> out;
    // A member that joined on another process is announced here; one listed in a reply is not.
    EXPECT_TRUE(t.add_remote("r", "000000b1", "p1", true, out));
    EXPECT_EQ(lines(out), (std::vector<std::string>{"1<peer_joined 000000b1"}));
    out.clear();
    EXPECT_TRUE(t.add_remote("r", "000000c1", "p2", false, out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(t.add_remote("r", "000000c1", "p2", true, out)) << "already known";
    EXPECT_FALSE(t.add_remote("elsewhere", "000000d1", "p2", true, out)) << "a room not held here";
    EXPECT_EQ(t.member_count("r"), 3u);

    // The cap counts members everywhere.
    EXPECT_EQ(lines(t.join(2, "r", "").deliveries), (std::vector<std::string>{"2<error"}));

    // An offer to a member elsewhere is handed over; its answer comes back through the table.
    auto offer = std::make_shared<const std::string>("offer");
    EXPECT_EQ(lines(t.offer(1, "000000b1", offer)), (std::vector<std::string>{"remote<forward offer"}));
    EXPECT_EQ(lines(t.remote_answer("r", "p1", "000000b1", {a}, std::make_shared<const std::string>("ans"))),
              (std::vector<std::string>{"1<forward ans"}));
    // Only from the process the member is on.
    EXPECT_TRUE(t.remote_answer("r", "p2", "000000b1", {a}, offer).empty());

    // An offer from elsewhere is remembered: the answer here goes back over.
    EXPECT_EQ(lines(t.remote_offer("r", "p2", "000000c1", a, std::make_shared<const std::string>("o2"))),
              (std::vector<std::string>{"1<forward o2"}));
    EXPECT_TRUE(t.remote_offer("r", "p1", "000000c1", a, offer).empty()) << "c1 is not on p1";
    EXPECT_EQ(lines(t.answer(1, std::make_shared<const std::string>("a2"))), (std::vector<std::string>{"remote<forward a2"}));

    // Leaving: by message, and all of a process at once.
    EXPECT_TRUE(t.remove_remote("r", "000000b1", "p2").empty()) << "b1 is not on p2";
    EXPECT_EQ(lines(t.remove_remote("r", "000000b1", "p1")), (std::vector<std::string>{"1<peer_left 000000b1"}));
    EXPECT_EQ(lines(t.remove_instance("p2")), (std::vector<std::string>{"1<peer_left 000000c1"}));
    EXPECT_EQ(t.member_count("r"), 1u);
    EXPECT_TRUE(t.take_closed().empty());
}

TEST(RoomsWithMembersElsewhere, TheRoomGoesWithItsLastMemberHere) {
    RoomTable t({10, 8}, 7);
    t.record_closed(true);
    t.join(1, "r", "");
    t.join(2, "s", "");
    std::vector<Delivery> out;
    t.add_remote("r", "000000b1", "p1", true, out);
    EXPECT_TRUE(t.leave(1).empty()) << "no one here to tell";
    EXPECT_EQ(t.room_count(), 1u);
    EXPECT_EQ(t.leave(2).size(), 0u);
    auto closed = t.take_closed();
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_EQ(closed[0].room, "r");
    EXPECT_EQ(closed[0].others, (std::vector<std::pair<std::string, std::string>>{{"000000b1", "p1"}}));
    EXPECT_EQ(closed[1].room, "s");
    EXPECT_TRUE(closed[1].others.empty());
    EXPECT_TRUE(t.remove_instance("p1").empty());
    // Alone (the default), closed rooms are not kept.
    RoomTable alone({10, 8}, 7);
    alone.join(1, "r", "");
    alone.leave(1);
    EXPECT_TRUE(alone.take_closed().empty());
}

}  // namespace
}  // namespace relay
