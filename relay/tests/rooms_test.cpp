// The room table, driven through scripted exchanges between sockets named A, B, C, D.
#include "rooms.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

namespace relay {
namespace {

// Drives a RoomTable through scripted cases. Each Case is a list of Steps that a Script turns into
// join, offer, answer or leave calls. Script renders the resulting deliveries as sorted
// "letter<kind" strings and compares them with the step's expectations, sorted the same way.
// Script alone maps letters to client ids, learning them from welcome deliveries, so later steps
// can name peers by letter and reused ids are caught. After the last step, member and room counts
// are checked against members_after. Separate tests check the JoinOutcome of each join, id
// uniqueness in a 64-member room, and equal_constant_time.
enum class Op { join, offer, answer, leave };

struct Step {
    Op op;
    // Socket letter; Script::id_of turns it into the session id used for the call.
    char who;
    std::string room_or_to;  // join: the room; offer: the receiver's letter
    // Read only by join steps; the other helpers leave it empty.
    std::string password;
    // Expected deliveries, in any order: "B<welcome new" is B given a fresh id unique in
    // the room, "B<welcome B" is B told the id it already has; "A<peer_joined B",
    // "A<peer_left B" name B's id; "B<forward A" is A's message itself handed to B;
    // "B<error Relay full" is B told why it was not let in.
    std::vector<std::string> expect;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
    // Every room still alive after the script must be listed, because the test also requires
    // room_count to equal the number of entries with a nonzero count.
    std::map<std::string, std::size_t> members_after;  // room -> members (0: deleted)
};

// Steps must run in their listed order on one Script, since ids learned from earlier welcomes
// resolve the letters in later offers and notices.
class Script {
public:
    explicit Script(Limits limits) : table_(limits, 42) {}

    // Returns the step's deliveries as sorted strings, so the comparison ignores the order the
    // table produced them in.
    std::vector<std::string> run(const Step& s) {
        const SessionId who = id_of(s.who);
        // A new text per step, named after the sender, is what each forward delivery is checked
        // against below.
        auto text = std::make_shared<const std::string>(std::string("from ") + s.who);
        std::vector<Delivery> out;
        switch (s.op) {
            case Op::join: out = table_.join(who, s.room_or_to, s.password).deliveries; break;
            case Op::offer: {
                // The offer helper always stores exactly one letter here, so at(0) finds it.
                const char to = s.room_or_to.at(0);
                // A letter never welcomed stands for an id nobody holds.
                const std::string id = ids_.count(to) ? ids_[to] : "00000000";
                out = table_.offer(who, id, text);
                break;
            }
            case Op::answer: out = table_.answer(who, text); break;
            case Op::leave: out = table_.leave(who); break;
        }
        std::vector<std::string> seen;
        // Old ids first (a moving socket's peer_left), then welcomes, whose new ids the
        // peer_joined notices of the same step carry.
        for (const Delivery& d : out) {
            const std::string to(1, letter_of(d.to));
            // For example, when B moves from r to s, A's peer_left must resolve B's old id here,
            // before the welcome loop below records B's new one.
            if (d.kind == Delivery::Kind::peer_left) seen.push_back(to + "<peer_left " + letter_of_id(d.client_id));
            if (d.kind == Delivery::Kind::error) seen.push_back(to + "<error " + std::string(d.error));
            if (d.kind == Delivery::Kind::forward) {
                EXPECT_EQ(d.text, text) << "a forward must carry the sender's text itself";
                seen.push_back(to + "<forward " + s.who);
            }
        }
        // A welcome whose id equals the one already recorded for that letter renders as a rejoin
        // ("B<welcome B"); any other id renders as "new".
        for (const Delivery& d : out) {
            if (d.kind != Delivery::Kind::welcome) continue;
            const char to = letter_of(d.to);
            expect_id_form(d.client_id);
            if (ids_.count(to) && ids_[to] == d.client_id) {
                seen.push_back(std::string(1, to) + "<welcome " + to);
            } else {
                // ids_ still holds ids of letters in other rooms and of letters that left, so a
                // new id must differ from all of them, not only from the room's members.
                for (auto& [letter, known] : ids_)
                    EXPECT_TRUE(letter == to || known != d.client_id) << "id reused";
                ids_[to] = d.client_id;
                seen.push_back(std::string(1, to) + "<welcome new");
            }
        }
        for (const Delivery& d : out)
            if (d.kind == Delivery::Kind::peer_joined)
                seen.push_back(std::string(1, letter_of(d.to)) + "<peer_joined " + letter_of_id(d.client_id));
        // Sorted to match the sorted expectation built in the test body.
        std::sort(seen.begin(), seen.end());
        return seen;
    }

    // Exposes the table for the member and room counts checked after a case.
    RoomTable& table() { return table_; }

private:
    // Maps 'A' to 100 and 'D' to 103; letter_of reverses it.
    static SessionId id_of(char letter) { return static_cast<SessionId>(letter - 'A' + 100); }
    static char letter_of(SessionId id) { return static_cast<char>(id - 100 + 'A'); }

    // Accepts exactly eight characters of digits and lowercase a to f, so an uppercase hex digit
    // fails.
    static void expect_id_form(const std::string& id) {
        EXPECT_EQ(id.size(), 8u);
        EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); }))
            << id;
    }

    // An id no letter holds renders as "?", which no expectation names, so an unknown id in a
    // notice fails the step.
    std::string letter_of_id(const std::string& id) const {
        for (auto& [letter, known] : ids_)
            if (known == id) return std::string(1, letter);
        return "?";
    }

    RoomTable table_;
    // Last client id welcomed for each letter; entries are overwritten on a new welcome and never
    // erased on leave.
    std::map<char, std::string> ids_;
};

// For joins, room_or_to carries the room name.
Step join(char who, std::string room, std::string pw, std::vector<std::string> expect) {
    return {Op::join, who, std::move(room), std::move(pw), std::move(expect)};
}
// For offers, room_or_to carries the receiver's letter and the password stays empty.
Step offer(char who, char to, std::vector<std::string> expect) {
    return {Op::offer, who, std::string(1, to), "", std::move(expect)};
}
// Answers and leaves name no target; the table decides the receivers.
Step answer(char who, std::vector<std::string> expect) { return {Op::answer, who, "", "", std::move(expect)}; }
Step leave(char who, std::vector<std::string> expect) { return {Op::leave, who, "", "", std::move(expect)}; }

// Each case starts on a fresh Script. In the answer case, C's first answer reaches nobody. A's two
// offers to C then count once, so C's next answer goes to A alone, and a second answer reaches
// nobody. After offers from A and B, one answer reaches both.
const std::vector<Case> cases = {
    {"first join is welcomed, the next member is announced to the others",
     {join('A', "r", "", {"A<welcome new"}),
      join('B', "r", "", {"A<peer_joined B", "B<welcome new"}),
      join('C', "r", "", {"A<peer_joined C", "B<peer_joined C", "C<welcome new"})},
     {{"r", 3}}},
    {"a repeated join is welcomed again with the same id and tells nobody",
     {join('A', "r", "pw", {"A<welcome new"}),
      join('B', "r", "pw", {"A<peer_joined B", "B<welcome new"}),
      join('B', "r", "pw", {"B<welcome B"}),
      join('A', "r", "pw", {"A<welcome A"})},
     {{"r", 2}}},
    {"the first join sets the password; wrong or missing ones are ignored in silence",
     {join('A', "r", "secret", {"A<welcome new"}),
      join('B', "r", "", {}),
      join('B', "r", "secreT", {}),
      join('B', "r", "secret!", {}),
      join('B', "r", "secret", {"A<peer_joined B", "B<welcome new"})},
     {{"r", 2}}},
    {"a room without a password refuses a join that brings one",
     {join('A', "r", "", {"A<welcome new"}),
      join('B', "r", "x", {}),
      join('B', "r", "", {"A<peer_joined B", "B<welcome new"})},
     {{"r", 2}}},
    {"an offer goes only to the member it names",
     {join('A', "r", "", {"A<welcome new"}),
      join('B', "r", "", {"A<peer_joined B", "B<welcome new"}),
      join('C', "r", "", {"A<peer_joined C", "B<peer_joined C", "C<welcome new"}),
      offer('A', 'C', {"C<forward A"}),
      offer('A', 'A', {}),
      offer('A', 'Z', {})},
     {{"r", 3}}},
    {"offers and answers do not cross rooms or come from outside one",
     {join('A', "r", "", {"A<welcome new"}),
      join('B', "s", "", {"B<welcome new"}),
      offer('A', 'B', {}),
      answer('B', {}),
      offer('D', 'A', {}),
      answer('D', {})},
     {{"r", 1}, {"s", 1}}},
    {"an answer goes only to the members that offered to it, once",
     {join('A', "r", "", {"A<welcome new"}),
      join('B', "r", "", {"A<peer_joined B", "B<welcome new"}),
      join('C', "r", "", {"A<peer_joined C", "B<peer_joined C", "C<welcome new"}),
      answer('C', {}),
      offer('A', 'C', {"C<forward A"}),
      offer('A', 'B', {"B<forward A"}),
      answer('C', {"A<forward C"}),
      answer('C', {}),
      offer('A', 'C', {"C<forward A"}),
      offer('B', 'C', {"C<forward B"}),
      offer('A', 'C', {"C<forward A"}),
      answer('C', {"A<forward C", "B<forward C"}),
      answer('B', {"A<forward B"})},
     {{"r", 3}}},
    {"an offerer that left is not reached by the answer",
     {join('A', "r", "", {"A<welcome new"}),
      join('B', "r", "", {"A<peer_joined B", "B<welcome new"}),
      join('C', "r", "", {"A<peer_joined C", "B<peer_joined C", "C<welcome new"}),
      offer('A', 'C', {"C<forward A"}),
      offer('B', 'C', {"C<forward B"}),
      leave('A', {"B<peer_left A", "C<peer_left A"}),
      answer('C', {"B<forward C"})},
     {{"r", 2}}},
    {"a leaving member is announced; the last one takes the room and its password away",
     {join('A', "r", "pw", {"A<welcome new"}),
      join('B', "r", "pw", {"A<peer_joined B", "B<welcome new"}),
      leave('A', {"B<peer_left A"}),
      leave('A', {}),
      leave('B', {}),
      join('C', "r", "other", {"C<welcome new"})},
     {{"r", 1}}},
    {"a full room answers joins with Relay full until someone leaves",
     {join('A', "r", "pw", {"A<welcome new"}),
      join('B', "r", "pw", {"A<peer_joined B", "B<welcome new"}),
      join('C', "r", "pw", {"A<peer_joined C", "B<peer_joined C", "C<welcome new"}),
      join('D', "r", "pw", {"D<error Relay full"}),
      join('D', "r", "pw", {"D<error Relay full"}),
      leave('B', {"A<peer_left B", "C<peer_left B"}),
      join('D', "r", "pw", {"A<peer_joined D", "C<peer_joined D", "D<welcome new"})},
     {{"r", 3}}},
    {"a wrong password into a full room is still met with silence",
     {join('A', "r", "pw", {"A<welcome new"}),
      join('B', "r", "pw", {"A<peer_joined B", "B<welcome new"}),
      join('C', "r", "pw", {"A<peer_joined C", "B<peer_joined C", "C<welcome new"}),
      join('D', "r", "guess", {}),
      join('D', "r", "", {})},
     {{"r", 3}}},
    {"past the room limit new rooms are refused with Relay full, existing ones still take members",
     {join('A', "r1", "", {"A<welcome new"}),
      join('B', "r2", "", {"B<welcome new"}),
      join('C', "r3", "", {"C<error Relay full"}),
      join('C', "r1", "", {"A<peer_joined C", "C<welcome new"}),
      leave('B', {}),
      join('D', "r3", "", {"D<welcome new"})},
     {{"r1", 2}, {"r2", 0}, {"r3", 1}}},
    {"joining another room moves the socket and empties the old room",
     {join('A', "r", "", {"A<welcome new"}),
      join('B', "r", "", {"A<peer_joined B", "B<welcome new"}),
      join('B', "s", "", {"A<peer_left B", "B<welcome new"}),
      join('A', "s", "", {"B<peer_joined A", "A<welcome new"}),
      offer('B', 'A', {"A<forward B"})},
     {{"r", 0}, {"s", 2}}},
    {"a refused move leaves the socket where it was",
     {join('A', "r", "", {"A<welcome new"}),
      join('B', "r", "", {"A<peer_joined B", "B<welcome new"}),
      join('C', "s", "locked", {"C<welcome new"}),
      join('B', "s", "wrong", {}),
      offer('A', 'B', {"B<forward A"}),
      join('B', "t", "", {"B<error Relay full"}),
      offer('A', 'B', {"B<forward A"})},
     {{"r", 2}, {"s", 1}, {"t", 0}}},
};

// gtest uses this overload to print a Case parameter as its name in failure messages.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RoomScript : public ::testing::TestWithParam<Case> {};

TEST_P(RoomScript, DeliversExactly) {
    const Case& c = GetParam();
    // With these limits a third distinct room is refused, and D is the first socket turned away
    // from a room holding A, B and C.
    Script s(Limits{.max_rooms = 2, .max_members = 3});  // small, so the cases reach both limits
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        // Copied so the case's own list stays in its written order.
        auto expect = c.steps[i].expect;
        std::sort(expect.begin(), expect.end());
        // The streamed index points at the failing step within the case.
        EXPECT_EQ(s.run(c.steps[i]), expect) << "step " << i;
    }
    // A deleted room is listed with 0 and must report no members.
    for (auto& [room, n] : c.members_after) EXPECT_EQ(s.table().member_count(room), n) << room;
    std::size_t live = 0;
    // Counts the listed rooms expected to survive; a room left alive but not listed makes
    // room_count exceed this.
    for (auto& [room, n] : c.members_after) live += n > 0;
    EXPECT_EQ(s.table().room_count(), live);
}

// gtest parameter names may hold only letters, digits and underscores, so every other character of
// the case name becomes '_'; "a full room..." becomes "a_full_room...".
INSTANTIATE_TEST_SUITE_P(Cases, RoomScript, ::testing::ValuesIn(cases), [](const auto& info) {
    std::string n;
    for (const char* p = info.param.name; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
});

// What the server's join throttling hears about each join.
TEST(RoomTable, JoinTellsWhatHappened) {
    RoomTable table(Limits{.max_rooms = 2, .max_members = 2});
    struct Row { SessionId who; const char* room; const char* pw; JoinOutcome outcome; };
    // With max_members 2, r holds sessions 1 and 2, so session 3's wrong password is reported
    // before full. Session 3 then creates s as the second room, session 4's t would be a third and
    // is full, and session 2's move into s counts as joined.
    const std::vector<Row> rows = {
        {1, "r", "pw", JoinOutcome::created},
        {1, "r", "pw", JoinOutcome::rejoined},
        {1, "r", "anything", JoinOutcome::rejoined},  // a member is not asked again
        {2, "r", "PW", JoinOutcome::wrong_password},
        {2, "r", "", JoinOutcome::wrong_password},
        {2, "r", "pw", JoinOutcome::joined},
        {3, "r", "wrong", JoinOutcome::wrong_password},  // before "full": a guesser learns nothing
        {3, "r", "pw", JoinOutcome::full},
        {3, "s", "", JoinOutcome::created},
        {4, "t", "", JoinOutcome::full},
        {2, "s", "", JoinOutcome::joined},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        EXPECT_EQ(table.join(r.who, r.room, r.pw).outcome, r.outcome) << "row " << i;
    }
    // Session 2 moved out of r into s; session 4 was never placed in the room it was refused.
    EXPECT_TRUE(table.in_room(2, "s"));
    EXPECT_FALSE(table.in_room(2, "r"));
    EXPECT_FALSE(table.in_room(4, "t"));
}

TEST(RoomTable, ClientIdsStayUniqueInAFullRoom) {
    // One room whose member limit equals the number of joins, so every join is accepted.
    RoomTable table(Limits{.max_rooms = 1, .max_members = 64});
    std::vector<std::string> ids;
    for (SessionId s = 1; s <= 64; ++s) {
        table.join(s, "big", "");
        // Read after each join, while the session is a member.
        ids.push_back(table.client_id(s));
    }
    // After sorting, any duplicate ids sit next to each other, where adjacent_find finds them.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    EXPECT_EQ(table.member_count("big"), 64u);
}

// Texts of different lengths, including empty against non-empty, must compare unequal.
TEST(EqualConstantTime, ComparesWholeTexts) {
    struct Row { const char* a; const char* b; bool equal; };
    for (const Row& r : std::vector<Row>{{"", "", true},
                                         {"abc", "abc", true},
                                         {"abc", "abd", false},
                                         {"abc", "ab", false},
                                         {"", "a", false}})
        EXPECT_EQ(equal_constant_time(r.a, r.b), r.equal) << r.a << " vs " << r.b;
    // Explicit length 3 keeps the embedded NUL and the byte after it in both views, so the last
    // byte decides the result.
    EXPECT_FALSE(equal_constant_time(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
    EXPECT_TRUE(equal_constant_time(std::string_view("a\0b", 3), std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace relay
