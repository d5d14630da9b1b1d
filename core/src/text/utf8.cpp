/*
 * Validates UTF-8 in one pass, either over a whole buffer or over pieces fed in turn. find_fault
 * does the scanning and returns the first fault with its start index and kind, and check_utf8 and
 * is_utf8 wrap it directly. Utf8Checker calls find_fault on each piece and carries an unfinished
 * sequence at a piece's end into the next call. It keeps the first fault, so finish can throw the
 * same text check_utf8 would give for the joined bytes.
 */
#include "text/utf8.hpp"

#include <cstring>
#include <string>

namespace e2e {

// Defined only here; the header declares it so that Utf8Checker's private members can name it.
// valid_prefix counts the leading bytes of the bad sequence that were acceptable, and index is
// where that sequence starts.
struct Utf8Fault {
    bool found = false;
    bool incomplete = false;
    std::size_t valid_prefix = 0;
    std::uint64_t index = 0;
};

namespace {

Utf8Fault invalid(std::size_t valid_prefix, std::size_t index) { return {true, false, valid_prefix, index}; }
Utf8Fault incomplete(std::size_t index) { return {true, true, 0, index}; }

Utf8Fault find_fault(ByteView bytes) {
    const std::uint8_t* p = bytes.data();
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    while (i < size) {
        // Long texts are mostly ASCII: skip it eight bytes at a time.
        while (i + 8 <= size) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            // Any byte with its top bit set stops the skip. The byte loop below then handles it,
            // and the outer loop resumes word skipping after each multibyte sequence.
            if ((w & 0x8080808080808080ull) != 0) break;
            i += 8;
        }
        if (i >= size) break;
        const std::uint8_t lead = p[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // The well-formed sequences: the second byte's range depends on the first (this rules
        // out overlong forms, surrogates and values above U+10FFFF); later bytes are 80..BF.
        std::size_t continuation;
        std::uint8_t lo = 0x80;
        std::uint8_t hi = 0xbf;
        if (lead >= 0xc2 && lead <= 0xdf) {
            continuation = 1;
        } else if (lead == 0xe0) {
            continuation = 2;
            lo = 0xa0;
        } else if (lead == 0xed) {
            continuation = 2;
            hi = 0x9f;
        } else if (lead >= 0xe1 && lead <= 0xef) {
            continuation = 2;
        } else if (lead == 0xf0) {
            continuation = 3;
            lo = 0x90;
        } else if (lead == 0xf4) {
            continuation = 3;
            hi = 0x8f;
        } else if (lead >= 0xf1 && lead <= 0xf3) {
            continuation = 3;
        } else {
            // Continuation bytes 80..BF, the overlong leads C0 and C1, and F5..FF cannot start a
            // sequence, so they give a fault of 1 byte.
            return invalid(1, i);
        }
        for (std::size_t k = 1; k <= continuation; ++k) {
            // Running out of input after valid bytes counts as incomplete rather than invalid, for
            // example E2 82 at the very end.
            if (i + k >= size) return incomplete(i);
            const std::uint8_t b = p[i + k];
            // k bytes were good before the bad one: E0 80 gives 1 (80 is below A0), and F0 90 41
            // gives 2.
            if (b < lo || b > hi) return invalid(k, i);
            lo = 0x80;
            hi = 0xbf;
        }
        i += continuation + 1;
    }
    return {};
}

[[noreturn]] void throw_fault(const Utf8Fault& fault) {
    if (fault.incomplete)
        throw CoreError("incomplete utf-8 byte sequence from index " + std::to_string(fault.index));
    throw CoreError("invalid utf-8 sequence of " + std::to_string(fault.valid_prefix) + " bytes from index " +
                    std::to_string(fault.index));
}

// Bytes in the sequence that `lead` starts (a lead find_fault accepted).
std::size_t sequence_size(std::uint8_t lead) noexcept {
    if (lead < 0x80) return 1;
    if (lead < 0xe0) return 2;
    if (lead < 0xf0) return 3;
    return 4;
}

}  // namespace

void check_utf8(ByteView bytes) {
    const Utf8Fault fault = find_fault(bytes);
    if (fault.found) throw_fault(fault);
}

void Utf8Checker::update(ByteView bytes) {
    // After the first fault nothing more is read, and finish reports that fault.
    if (fault_) return;
    std::size_t skip = 0;
    if (carried_size_ != 0) {
        // The carried start of a sequence with as many of the new bytes as it can need.
        std::uint8_t joined[8];
        // Four new bytes complete any carried start, which is at most three bytes, so joined holds
        // up to seven.
        const std::size_t taken = bytes.size() < 4 ? bytes.size() : 4;
        std::memcpy(joined, carried_, carried_size_);
        std::memcpy(joined + carried_size_, bytes.data(), taken);
        const std::size_t joined_size = carried_size_ + taken;
        const Utf8Fault fault = find_fault(ByteView(joined, joined_size));
        // A fault at index 0 is the carried sequence itself; faults further on are left to the
        // scan of the rest below. An invalid one is recorded at the carried start. An incomplete
        // one that took this whole piece (a piece of four bytes or fewer) is carried again, now
        // longer.
        if (fault.found && fault.index == 0) {
            if (!fault.incomplete || taken == bytes.size()) {
                if (!fault.incomplete) record(fault, offset_ - carried_size_);
                else carry(ByteView(joined, joined_size), offset_ - carried_size_);
                offset_ += bytes.size();
                return;
            }
        }
        // The carried sequence is complete, so skip its remaining bytes in this piece. Example: E2
        // 82 is carried and AC 41 arrives, so skip = 3 - 2 = 1 and the scan starts at 41.
        skip = sequence_size(joined[0]) - carried_size_;
        carried_size_ = 0;
    }
    const ByteView rest = bytes.subspan(skip);
    const Utf8Fault fault = find_fault(rest);
    if (fault.found) {
        // An incomplete fault always runs to the end of the piece, so its bytes become the new
        // carry.
        if (fault.incomplete) carry(rest.subspan(fault.index), offset_ + skip + fault.index);
        else record(fault, offset_ + skip);
    }
    offset_ += bytes.size();
}

void Utf8Checker::finish() const {
    // A recorded fault wins over a carry; a sequence still carried at the end is incomplete from
    // its start.
    if (fault_) throw_fault(Utf8Fault{true, fault_incomplete_, fault_prefix_, fault_index_});
    if (carried_size_ != 0) throw_fault(Utf8Fault{true, true, 0, carried_start_});
}

void Utf8Checker::record(const Utf8Fault& fault, std::uint64_t base) noexcept {
    fault_ = true;
    fault_incomplete_ = fault.incomplete;
    fault_prefix_ = fault.valid_prefix;
    fault_index_ = base + fault.index;
}

void Utf8Checker::carry(ByteView tail, std::uint64_t start) noexcept {
    std::memcpy(carried_, tail.data(), tail.size());
    carried_size_ = tail.size();
    carried_start_ = start;
}

bool is_utf8(ByteView bytes) noexcept { return !find_fault(bytes).found; }

}  // namespace e2e
