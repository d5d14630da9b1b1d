#include "page_number.hpp"

#include <algorithm>
#include <cmath>

namespace roamlet::webrtc {

std::optional<std::int64_t> page_integer(double value, std::int64_t min, std::int64_t max) {
  min = std::max(min, -max_page_integer);
  max = std::min(max, max_page_integer);
  // Both bounds are exact as doubles, so the comparisons are too; NaN fails every one of them.
  if (!std::isfinite(value) || std::trunc(value) != value) return std::nullopt;
  if (!(value >= static_cast<double>(min) && value <= static_cast<double>(max))) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

}  // namespace roamlet::webrtc
