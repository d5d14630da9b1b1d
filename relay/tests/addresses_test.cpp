// The per-address bookkeeping, driven with a clock of its own.
#include "addresses.hpp"

#include <gtest/gtest.h>

namespace relay {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;

// All times in these tests are measured from this fixed point; ms_since_t0 turns them back into
// milliseconds.
const Clock::time_point t0 = Clock::time_point{} + 1h;
AddressKey key(const char* text) { return address_key(make_address(text)); }
long ms_since_t0(Clock::time_point t) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(t - t0).count()); }

// An IPv4 address is a key by itself, whether written plainly or as IPv4-mapped IPv6. Other IPv6
// addresses share a key with their whole /64.
TEST(AddressKey, CountsIPv4ByAddressAndIPv6ByItsSlash64) {
    struct Row { const char* a; const char* b; bool same; };
    for (const Row& r : std::vector<Row>{
             {"192.0.2.1", "192.0.2.1", true},
             {"192.0.2.1", "::ffff:192.0.2.1", true},  // a dual-stack listener sees this form
             {"192.0.2.1", "192.0.2.2", false},
             {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
             {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
             {"::ffff:192.0.2.1", "::ffff:192.0.2.2", false},  // mapped IPv4 is not cut to a /64
             {"::1", "127.0.0.1", false},
         })
        EXPECT_EQ(key(r.a) == key(r.b), r.same) << r.a << " vs " << r.b;
}

// Only the last comma-separated entry counts, trimmed of spaces and tabs and of square brackets. A
// last entry that is empty, has a port or is not an address gives none, even when an earlier entry
// is valid.
TEST(LastForwardedAddress, TakesTheEntryTheProxyAppended) {
    struct Row { const char* header; const char* address; };  // address: nullptr for none
    for (const Row& r : std::vector<Row>{
             {"198.51.100.7", "198.51.100.7"},
             {"10.0.0.1, 198.51.100.7", "198.51.100.7"},  // what the client claimed comes first
             {"198.51.100.7,2001:db8::5", "2001:db8::5"},
             {" \t2001:db8::5 ", "2001:db8::5"},
             {"[2001:db8::5]", "2001:db8::5"},
             {"", nullptr},
             {"198.51.100.7, ", nullptr},
             {"unknown", nullptr},
             {"198.51.100.7:443", nullptr},
             {"198.51.100.300", nullptr},
         }) {
        const auto got = last_forwarded_address(r.header);
        if (r.address) {
            EXPECT_EQ(got, make_address(r.address)) << r.header;
        } else {
            EXPECT_FALSE(got) << r.header;
        }
    }
}

// With max_sockets 2 the third socket of an address is refused, and two IPv6 addresses in one /64
// share that count.
TEST(AddressTable, CapsSocketsPerAddress) {
    AddressTable t(AddressLimits{.max_sockets = 2});
    const AddressKey a = key("192.0.2.1"), b = key("2001:db8::1");
    EXPECT_TRUE(t.add_socket(a));
    EXPECT_TRUE(t.add_socket(a));
    EXPECT_FALSE(t.add_socket(a));
    EXPECT_EQ(t.sockets(a), 2u);
    EXPECT_TRUE(t.add_socket(b));
    EXPECT_TRUE(t.add_socket(key("2001:db8::2")));  // b's second: the same /64
    EXPECT_FALSE(t.add_socket(b));
    t.remove_socket(a, t0);
    EXPECT_TRUE(t.add_socket(a));
    // Two removals each of a and b, through the comma operator, bring both to zero sockets.
    for (int i = 0; i < 2; ++i) t.remove_socket(a, t0), t.remove_socket(b, t0);
    EXPECT_EQ(t.tracked(), 0u) << "an address with nothing to remember is dropped with its last socket";
}

// The byte cap is inclusive: 600 + 400 reaches 1000 and is taken, while one more byte is not.
TEST(AddressTable, CapsBufferedBytesPerAddress) {
    AddressTable t(AddressLimits{.max_frame_bytes = 1000});
    const AddressKey a = key("192.0.2.1"), b = key("192.0.2.2");
    t.add_socket(a), t.add_socket(a), t.add_socket(b);
    EXPECT_TRUE(t.add_buffered(a, 600));
    EXPECT_TRUE(t.add_buffered(a, 400));  // exactly the cap
    EXPECT_FALSE(t.add_buffered(a, 1));
    EXPECT_EQ(t.buffered(a), 1000u) << "a refused growth counts nothing";
    EXPECT_TRUE(t.add_buffered(b, 1000)) << "another address has its own share";
    t.remove_buffered(a, 600);
    // After 600 are removed, 400 remain, so 601 would make 1001.
    EXPECT_FALSE(t.add_buffered(a, 601));
    EXPECT_TRUE(t.add_buffered(a, 600));
    // A request of SIZE_MAX must be refused rather than wrap the sum around.
    EXPECT_FALSE(t.add_buffered(a, static_cast<std::size_t>(-1)));
}

// Each row fits join_delay * 2^(failures - free), capped: 5 failures with 3 free gives 250 * 4 =
// 1000, and 10 gives 32000, capped to 30000. With none free, even 0 failures costs the base delay.
TEST(AddressTable, FailureDelayDoublesUpToItsCap) {
    AddressTable t(AddressLimits{.join_failures_free = 3, .join_delay = 250ms, .join_delay_max = 30'000ms});
    const std::vector<std::pair<unsigned, long>> rows = {
        {0, 0}, {2, 0}, {3, 250}, {4, 500}, {5, 1000}, {9, 16'000}, {10, 30'000}, {64, 30'000}};
    for (auto [failures, ms] : rows) EXPECT_EQ(t.failure_delay(failures).count(), ms) << failures << " failures";
    AddressTable none_free(AddressLimits{.join_failures_free = 0, .join_delay = 100ms});
    EXPECT_EQ(none_free.failure_delay(0).count(), 100);
}

// One address's joins, each taken at the earliest time allowed: the times they went (ms after t0).
std::vector<long> join_times(AddressTable& t, const AddressKey& a, const std::vector<JoinOutcome>& outcomes,
                             Clock::time_point start = t0) {
    // When a join may not go now, session 1 queues, the clock jumps to the time next_to_join
    // gives, and the session leaves the line before joining.
    std::vector<long> times;
    Clock::time_point now = start;
    for (JoinOutcome o : outcomes) {
        if (!t.may_join_now(a, now)) {
            t.wait_to_join(a, 1);
            now = t.next_to_join(a)->second;
            EXPECT_TRUE(t.stop_waiting(a, 1));
            EXPECT_TRUE(t.may_join_now(a, now));
        }
        t.joined(a, now, o);
        times.push_back(ms_since_t0(now));
    }
    return times;
}

TEST(AddressTable, WrongPasswordsBeyondTheFreeOnesSlowTheAddressDown) {
    AddressTable t(AddressLimits{.join_failures_free = 3, .join_delay = 250ms, .join_delay_max = 2000ms});
    const AddressKey guesser = key("192.0.2.1"), other = key("192.0.2.2");
    t.add_socket(guesser), t.add_socket(other);
    const auto wrong = JoinOutcome::wrong_password;
    // Each delay runs from the previous join. After 3 failures it is 250, so the fourth goes at
    // 250, then 500, 1000 and 2000 (capped), giving 750, 1750 and 3750.
    EXPECT_EQ(join_times(t, guesser, std::vector<JoinOutcome>(7, wrong)),
              (std::vector<long>{0, 0, 0, 250, 750, 1750, 3750}));
    EXPECT_EQ(t.failures(guesser), 7u);
    // Whatever the guesser's next join turns out to be, it waits the full delay.
    EXPECT_FALSE(t.may_join_now(guesser, t0 + 5749ms));
    EXPECT_TRUE(t.may_join_now(guesser, t0 + 5750ms));
    EXPECT_TRUE(t.may_join_now(other, t0 + 3750ms)) << "another address is not slowed down";
    // Making a room or joining the own room again proves nothing.
    t.joined(guesser, t0 + 5750ms, JoinOutcome::created);
    t.joined(guesser, t0 + 7750ms, JoinOutcome::rejoined);
    EXPECT_EQ(t.failures(guesser), 7u);
}

TEST(AddressTable, GettingInForgivesFailuresOnlyOnceInAWhile) {
    AddressTable t(AddressLimits{.join_failures_free = 1, .join_delay = 100ms, .join_delay_max = 100ms,
                                 .join_failure_memory = 60s});
    const AddressKey a = key("192.0.2.1");
    t.add_socket(a);
    const auto wrong = JoinOutcome::wrong_password, in = JoinOutcome::joined;
    // Mistyped twice, then right: the next join goes at once.
    EXPECT_EQ(join_times(t, a, {wrong, wrong, in, wrong}), (std::vector<long>{0, 100, 200, 200}));
    EXPECT_EQ(t.failures(a), 1u);
    // A second success within the memory is no clean slate: guessing between joins of an own room
    // stays slow.
    EXPECT_EQ(join_times(t, a, {wrong, in, wrong, in}, t0 + 1s), (std::vector<long>{1000, 1100, 1200, 1300}));
    EXPECT_EQ(t.failures(a), 3u);
    // Failures are forgotten a memory after the last one, and the next success forgives again.
    t.joined(a, t0 + 62s, JoinOutcome::created);
    EXPECT_EQ(t.failures(a), 0u);
    EXPECT_EQ(join_times(t, a, {wrong, wrong, in, wrong}, t0 + 70s), (std::vector<long>{70'000, 70'100, 70'200, 70'200}));
}

TEST(AddressTable, PacesJoinsPerSecondAfterABurst) {
    AddressTable t(AddressLimits{.joins_per_second = 5});
    const AddressKey a = key("192.0.2.1");
    t.add_socket(a);
    // At 5 per second, five joins go at once and each one after waits 1000 / 5 = 200 ms.
    EXPECT_EQ(join_times(t, a, std::vector<JoinOutcome>(8, JoinOutcome::created)),
              (std::vector<long>{0, 0, 0, 0, 0, 200, 400, 600}));
    // Quiet for a second: the burst is back.
    EXPECT_EQ(join_times(t, a, std::vector<JoinOutcome>(6, JoinOutcome::created), t0 + 1600ms),
              (std::vector<long>{1600, 1600, 1600, 1600, 1600, 1800}));
}

TEST(AddressTable, JoinsWaitInLineInArrivalOrder) {
    // With no failures free and a base of 100ms, a single failure already costs 100 * 2^1 = 200ms,
    // so the next join may go at t0 + 200ms.
    AddressTable t(AddressLimits{.join_failures_free = 0, .join_delay = 100ms});
    const AddressKey a = key("192.0.2.1");
    t.add_socket(a);
    t.joined(a, t0, JoinOutcome::wrong_password);
    EXPECT_FALSE(t.may_join_now(a, t0 + 50ms));
    for (SessionId s : {7, 8, 9}) t.wait_to_join(a, s);
    EXPECT_EQ(t.next_to_join(a), std::pair(SessionId{7}, t0 + 200ms));
    // stop_waiting returns false for a session not at the head, but 8 still leaves the line: once
    // 7 goes, 9 is next.
    EXPECT_FALSE(t.stop_waiting(a, 8)) << "8 was not first";
    EXPECT_TRUE(t.stop_waiting(a, 7));
    EXPECT_EQ(t.next_to_join(a)->first, 9u);
    // While anyone waits, may_join_now is false at any time, however late.
    EXPECT_FALSE(t.may_join_now(a, t0 + 1h)) << "nobody overtakes the line, however late";
    EXPECT_TRUE(t.stop_waiting(a, 9));
    EXPECT_FALSE(t.next_to_join(a));
    EXPECT_FALSE(t.stop_waiting(a, 9));
}

TEST(AddressTable, RemembersClosedAddressesWithinBounds) {
    // max_remembered 2 keeps at most two closed addresses, and the oldest is dropped first.
    AddressTable t(AddressLimits{.joins_per_second = 1000, .join_failure_memory = 60s, .max_remembered = 2});
    const AddressKey a = key("192.0.2.1"), b = key("192.0.2.2"), c = key("192.0.2.3");
    for (const AddressKey& k : {a, b, c}) {
        t.add_socket(k);
        t.joined(k, t0, JoinOutcome::wrong_password);
        t.remove_socket(k, t0);
    }
    EXPECT_EQ(t.tracked(), 2u);
    EXPECT_EQ(t.failures(a), 0u) << "the oldest went first";
    // Reopening finds the failures where they were.
    t.add_socket(c);
    EXPECT_EQ(t.failures(c), 1u);
    t.remove_socket(c, t0 + 1s);
    // c closed at 1s, yet both records go at 60s, 60s after their failures at t0, so memory runs
    // from the last failure and not from the close.
    t.expire(t0 + 59s);
    EXPECT_EQ(t.tracked(), 2u);
    t.expire(t0 + 60s);
    EXPECT_EQ(t.tracked(), 0u);
    // An address whose pace is still ahead of it is kept even with no failures.
    t.add_socket(a);
    // 1001 joins at one moment against a pace of 1000 per second push the next allowed join past
    // t0 + 60s. The record therefore outlives the close until expire at 62s.
    for (int i = 0; i < 1001; ++i) t.joined(a, t0 + 60s, JoinOutcome::created);
    t.remove_socket(a, t0 + 60s);
    EXPECT_EQ(t.tracked(), 1u);
    t.expire(t0 + 62s);
    EXPECT_EQ(t.tracked(), 0u);
}

}  // namespace
}  // namespace relay
