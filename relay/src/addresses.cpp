/*
 * Keeps per-address counts of open sockets and buffered bytes, plus a join gate that combines a
 * joins-per-second pace with a growing delay after wrong passwords. Callers take the key from
 * address_key, then bracket each socket with add_socket and remove_socket and each read buffer
 * with add_buffered and remove_buffered. When the last socket of an address closes, its record is
 * either dropped or queued in remembered_ until expire finds nothing worth keeping or the queue
 * overflows. Every remembered_ entry has a record in records_ whose remembered iterator points
 * back at it.
 */
#include "addresses.hpp"

#include <algorithm>
#include <cassert>

namespace relay {

AddressKey address_key(const boost::asio::ip::address& address) {
    if (address.is_v4()) return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address.to_v4()).to_bytes();
    AddressKey k = address.to_v6().to_bytes();
    // Zeroing the low eight bytes keeps only the /64 prefix. IPv4-mapped addresses are kept whole
    // so that they match the key of the same IPv4 address.
    if (!address.to_v6().is_v4_mapped()) std::fill(k.begin() + 8, k.end(), 0);
    return k;
}

std::optional<boost::asio::ip::address> last_forwarded_address(std::string_view x_forwarded_for) {
    // The last entry is whatever follows the final comma; with no comma it is the whole header.
    std::string_view last = x_forwarded_for.substr(x_forwarded_for.rfind(',') + 1);  // npos + 1 is 0
    const auto is_space = [](char c) { return c == ' ' || c == '\t'; };
    while (!last.empty() && is_space(last.front())) last.remove_prefix(1);
    while (!last.empty() && is_space(last.back())) last.remove_suffix(1);
    // Brackets are stripped only when something lies between them, so "[]" stays as it is and
    // fails to parse.
    if (last.size() > 2 && last.front() == '[' && last.back() == ']') last = last.substr(1, last.size() - 2);
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(last), ec);
    if (ec) return std::nullopt;
    return address;
}

// With the default 20 joins per second the interval is 50 ms; zero is treated as one.
AddressTable::AddressTable(AddressLimits limits)
    : limits_(limits),
      join_interval_(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) /
                     std::max(1u, limits.joins_per_second)) {}

const AddressTable::Record* AddressTable::find(const AddressKey& a) const {
    auto it = records_.find(a);
    return it == records_.end() ? nullptr : &it->second;
}

bool AddressTable::add_socket(const AddressKey& a) {
    auto [it, fresh] = records_.try_emplace(a);
    Record& r = it->second;
    if (r.sockets >= limits_.max_sockets) {
        if (fresh) records_.erase(it);  // a cap of 0 must not leave a record behind
        return false;
    }
    // An open socket takes the address off the remembered queue, so expire and the size cap can no
    // longer drop it.
    if (r.remembered) {
        remembered_.erase(*r.remembered);
        r.remembered.reset();
    }
    ++r.sockets;
    return true;
}

void AddressTable::remove_socket(const AddressKey& a, Clock::time_point now) {
    auto it = records_.find(a);
    assert(it != records_.end() && it->second.sockets > 0);
    Record& r = it->second;
    if (--r.sockets > 0) return;
    // With no failures, forgiveness or closed gate left to remember, the record goes at once.
    if (!worth_keeping(r, now)) {
        records_.erase(it);
        return;
    }
    // Kept so that closing and reopening sockets neither clears failures nor restarts the pace;
    // bounded so that a spray of addresses cannot grow the table without end.
    r.remembered = remembered_.insert(remembered_.end(), a);
    // Trimming starts with the oldest entry, which may be the one just added when max_remembered
    // is 0.
    while (remembered_.size() > limits_.max_remembered) {
        records_.erase(remembered_.front());
        remembered_.pop_front();
    }
}

bool AddressTable::add_buffered(const AddressKey& a, std::size_t bytes) {
    auto it = records_.find(a);
    assert(it != records_.end());
    Record& r = it->second;
    // The headroom is clamped at zero, so a total already at or over the cap rejects any further
    // bytes instead of wrapping. Example: with a 1 MiB cap (1,048,576) and 1,000,000 buffered, at
    // most 48,576 more bytes fit.
    if (bytes > limits_.max_frame_bytes - std::min(r.buffered, limits_.max_frame_bytes)) return false;
    r.buffered += bytes;
    return true;
}

void AddressTable::remove_buffered(const AddressKey& a, std::size_t bytes) {
    auto it = records_.find(a);
    assert(it != records_.end() && it->second.buffered >= bytes);
    it->second.buffered -= bytes;
}

std::chrono::milliseconds AddressTable::failure_delay(unsigned failures) const {
    if (failures < limits_.join_failures_free) return std::chrono::milliseconds(0);
    std::chrono::milliseconds d = limits_.join_delay;
    // With the defaults (3 free, 250 ms): 3 failures give 250 ms, 4 give 500 ms and 5 give 1 s.
    // Doubling stops once the cap is reached, so large counts cannot overflow.
    for (unsigned i = limits_.join_failures_free; i < failures && d < limits_.join_delay_max; ++i) d *= 2;
    return std::min(d, limits_.join_delay_max);
}

Clock::time_point AddressTable::gate(const Record& r) const {
    // The pace allows a burst of joins_per_second joins, then one per interval.
    const Clock::duration burst = join_interval_ * (std::max(1u, limits_.joins_per_second) - 1);
    // tat minus burst lets a burst through. Example at 50 ms: after 19 joins at the same instant
    // tat is now+950 ms and the gate is now, so a 20th goes through; after that the gate is now+50
    // ms.
    return std::max(r.next_join, r.tat - burst);
}

bool AddressTable::may_join_now(const AddressKey& a, Clock::time_point now) const {
    const Record* r = find(a);
    // A non-empty line keeps a newcomer from overtaking sessions that are already waiting.
    return !r || (r->waiting.empty() && gate(*r) <= now);
}

void AddressTable::wait_to_join(const AddressKey& a, SessionId s) {
    auto it = records_.find(a);
    assert(it != records_.end());
    it->second.waiting.push_back(s);
}

std::optional<std::pair<SessionId, Clock::time_point>> AddressTable::next_to_join(const AddressKey& a) const {
    const Record* r = find(a);
    if (!r || r->waiting.empty()) return std::nullopt;
    return std::pair{r->waiting.front(), gate(*r)};
}

bool AddressTable::stop_waiting(const AddressKey& a, SessionId s) {
    auto it = records_.find(a);
    if (it == records_.end()) return false;
    auto& w = it->second.waiting;
    auto pos = std::find(w.begin(), w.end(), s);
    if (pos == w.end()) return false;
    const bool first = pos == w.begin();
    w.erase(pos);  // the line is at most the address's sockets long
    return first;
}

void AddressTable::joined(const AddressKey& a, Clock::time_point now, JoinOutcome outcome) {
    took_turn(a, now);
    judged(a, now, outcome);
}

void AddressTable::took_turn(const AddressKey& a, Clock::time_point now) {
    auto it = records_.find(a);
    assert(it != records_.end());
    Record& r = it->second;
    // Taking the later of tat and now keeps idle time from saving up more than one burst.
    r.tat = std::max(r.tat, now) + join_interval_;
}

void AddressTable::judged(const AddressKey& a, Clock::time_point now, JoinOutcome outcome) {
    auto it = records_.find(a);
    if (it == records_.end()) return;  // forgotten meanwhile (only ever while flooded)
    Record& r = it->second;
    // Once join_failure_memory has passed since the last failure, the count starts again from
    // zero.
    if (r.failures > 0 && now - r.last_failure >= limits_.join_failure_memory) r.failures = 0;
    if (outcome == JoinOutcome::wrong_password) {
        if (r.failures < 64) ++r.failures;  // the delay reached its cap long before
        r.last_failure = now;
    } else if (outcome == JoinOutcome::joined && r.failures > 0 &&
               (!r.last_forgiven || now - *r.last_forgiven >= limits_.join_failure_memory)) {
        // Someone who mistyped and then got in is let off. Only once in a while: anyone can get
        // into a room they made themselves, and a guesser doing so between guesses must not
        // start afresh each time.
        r.failures = 0;
        r.last_forgiven = now;
    }
    // The failure delay is applied after every outcome, so a join that was not forgiven still
    // leaves the address slowed.
    r.next_join = now + failure_delay(r.failures);
}

bool AddressTable::worth_keeping(const Record& r, Clock::time_point now) const {
    const bool failures = r.failures > 0 && now - r.last_failure < limits_.join_failure_memory;
    // A recent forgiveness is kept too, so reconnecting cannot clear it and earn another one.
    const bool forgiven = r.last_forgiven && now - *r.last_forgiven < limits_.join_failure_memory;
    return failures || forgiven || gate(r) > now;
}

void AddressTable::expire(Clock::time_point now) {
    for (auto it = remembered_.begin(); it != remembered_.end();) {
        auto rec = records_.find(*it);
        // The lookup assumes every remembered key still has a record; remove_socket and add_socket
        // keep both in step.
        if (worth_keeping(rec->second, now)) {
            ++it;
        } else {
            records_.erase(rec);
            it = remembered_.erase(it);
        }
    }
}

std::size_t AddressTable::sockets(const AddressKey& a) const {
    const Record* r = find(a);
    // Unknown addresses report zero, and the same holds for the two accessors below.
    return r ? r->sockets : 0;
}

std::size_t AddressTable::buffered(const AddressKey& a) const {
    const Record* r = find(a);
    return r ? r->buffered : 0;
}

unsigned AddressTable::failures(const AddressKey& a) const {
    const Record* r = find(a);
    return r ? r->failures : 0;
}

}  // namespace relay
