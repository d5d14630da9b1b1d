// Numbers the page hands the host arrive as doubles. Converting one that is NaN, infinite or out
// of the target's range to an integer is undefined behaviour, so each is checked first, here.
#pragma once

#include <cstdint>
#include <optional>

namespace roamlet::webrtc {

// The largest integer a JavaScript number holds exactly (2^53 - 1).
inline constexpr std::int64_t max_page_integer = 9007199254740991;

// `value` as a whole number in [min, max], or nothing for NaN, an infinity, a fraction or any
// value outside. The bounds are narrowed to ±max_page_integer, where every double is exact.
std::optional<std::int64_t> page_integer(double value, std::int64_t min, std::int64_t max);

}  // namespace roamlet::webrtc
