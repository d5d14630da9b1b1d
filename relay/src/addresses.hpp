// What each remote address may hold and how fast it may join: open sockets, memory held by
// messages still being received, and a turn for joins that slows down password guessing.
// Plain bookkeeping with the time passed in, so the server only asks and the tests can
// drive the clock.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "rooms.hpp"

namespace relay {

using Clock = std::chrono::steady_clock;

struct AddressLimits {
    std::size_t max_sockets = 64;                 // a household or office behind one NAT pairs a few devices
    std::size_t max_frame_bytes = 1024 * 1024;    // read buffers of all its sockets, partial messages included
    unsigned join_failures_free = 3;              // mistyped passwords before joins are slowed down
    std::chrono::milliseconds join_delay{250};    // the first delay; it doubles with each further failure
    std::chrono::milliseconds join_delay_max{30'000};
    unsigned joins_per_second = 20;               // with a burst of as many
    std::chrono::seconds join_failure_memory{600};  // failures are forgotten this long after the last one
    std::size_t max_remembered = 65'536;          // addresses kept with no socket open (their failures, their pace)
};

// The unit the limits count by: an IPv4 address (as its IPv4-mapped IPv6 form, so a dual-stack
// listener counts it once), or the /64 an IPv6 address is in, since one subscriber is usually
// given a whole /64 and could otherwise open sockets from as many addresses as it likes.
using AddressKey = std::array<unsigned char, 16>;
AddressKey address_key(const boost::asio::ip::address& address);

// The client address a proxy in front of the relay reports in X-Forwarded-For: the last entry,
// which that proxy appended itself (earlier ones come from the client and prove nothing).
// Nothing when there is no such entry or it is not an address.
std::optional<boost::asio::ip::address> last_forwarded_address(std::string_view x_forwarded_for);

struct AddressKeyHash {
    std::size_t operator()(const AddressKey& k) const noexcept {
        std::uint64_t a = 0, b = 0;
        for (int i = 0; i < 8; ++i) a = a << 8 | k[static_cast<std::size_t>(i)];
        for (int i = 8; i < 16; ++i) b = b << 8 | k[static_cast<std::size_t>(i)];
        return std::hash<std::uint64_t>{}(a * 0x9E3779B97F4A7C15ull ^ b);
    }
};

class AddressTable {
public:
    explicit AddressTable(AddressLimits limits = {});

    // A socket from the address opens; false (and nothing counted) when it already has its share.
    bool add_socket(const AddressKey& a);
    // A socket counted by add_socket has gone.
    void remove_socket(const AddressKey& a, Clock::time_point now);

    // One of the address's sockets grows its read buffer by `bytes`; false (and nothing counted)
    // when that would take the address over its share.
    bool add_buffered(const AddressKey& a, std::size_t bytes);
    void remove_buffered(const AddressKey& a, std::size_t bytes);

    // Joins from one address are handled one at a time, each after the address's gate opens:
    // the pace of joins per second, and a delay after too many failures. A join may be handled
    // at once when nobody of its address waits and the gate is open; otherwise its session waits
    // in line, and the first in line goes at the time next_to_join gives.
    bool may_join_now(const AddressKey& a, Clock::time_point now) const;
    void wait_to_join(const AddressKey& a, SessionId s);
    std::optional<std::pair<SessionId, Clock::time_point>> next_to_join(const AddressKey& a) const;
    // The session leaves the line (it had its turn or its socket closed). True when it was first.
    bool stop_waiting(const AddressKey& a, SessionId s);
    // A join from the address was handled at `now` with this outcome.
    void joined(const AddressKey& a, Clock::time_point now, JoinOutcome outcome);
    // The same in two steps, for a join whose outcome comes later (from the cluster): the
    // join takes its turn when it is handled, and its outcome counts when known.
    void took_turn(const AddressKey& a, Clock::time_point now);
    void judged(const AddressKey& a, Clock::time_point now, JoinOutcome outcome);

    // Forgets addresses with no socket open once they have nothing left to remember.
    void expire(Clock::time_point now);

    // The delay before the next join of an address with this many failures.
    std::chrono::milliseconds failure_delay(unsigned failures) const;

    // For tests and diagnostics.
    std::size_t sockets(const AddressKey& a) const;
    std::size_t buffered(const AddressKey& a) const;
    unsigned failures(const AddressKey& a) const;
    std::size_t tracked() const { return records_.size(); }

private:
    struct Record {
        std::size_t sockets = 0;
        std::size_t buffered = 0;
        unsigned failures = 0;
        Clock::time_point last_failure{};
        std::optional<Clock::time_point> last_forgiven;
        Clock::time_point next_join{};  // set by the last join's failures
        Clock::time_point tat{};        // the joins-per-second pace: when the next join is "due"
        std::vector<SessionId> waiting;
        std::optional<std::list<AddressKey>::iterator> remembered;  // set while no socket is open
    };

    Clock::time_point gate(const Record& r) const;
    bool worth_keeping(const Record& r, Clock::time_point now) const;
    const Record* find(const AddressKey& a) const;

    AddressLimits limits_;
    Clock::duration join_interval_;
    std::unordered_map<AddressKey, Record, AddressKeyHash> records_;
    std::list<AddressKey> remembered_;  // oldest first: the first to go when there are too many
};

}  // namespace relay
