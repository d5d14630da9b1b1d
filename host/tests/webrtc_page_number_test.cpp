// Numbers from the page become integers only when they are whole and in range.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "webrtc/page_number.hpp"

namespace roamlet::webrtc {
namespace {

TEST(PageNumber, AcceptsOnlyWholeNumbersInRange) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr std::int64_t big = std::numeric_limits<std::int64_t>::max();
  const struct {
    double value;
    std::int64_t min, max;
    std::optional<std::int64_t> out;
  } cases[] = {
      {0, 0, 10, 0},
      {-0.0, 0, 10, 0},
      {10, 0, 10, 10},
      {7, 7, 7, 7},
      {-3, -5, 5, -3},
      {11, 0, 10, std::nullopt},
      {-1, 0, 10, std::nullopt},
      {0.5, 0, 10, std::nullopt},
      {9.999999, 0, 10, std::nullopt},
      {-0.25, 0, 10, std::nullopt},
      {std::nan(""), 0, 10, std::nullopt},
      {inf, 0, big, std::nullopt},
      {-inf, -big, 0, std::nullopt},
      {4e-320, 0, 10, std::nullopt},  // denormal, not zero
      // Bounds past what a double holds exactly are narrowed: 2^53 - 1 passes, 2^53 and the
      // values that would overflow a cast do not.
      {9007199254740991.0, 0, big, 9007199254740991},
      {9007199254740992.0, 0, big, std::nullopt},
      {9223372036854775807.0, 0, big, std::nullopt},
      {1e300, 0, big, std::nullopt},
      {-9007199254740991.0, -big - 1, 0, -9007199254740991},
      {-1e19, -big - 1, 0, std::nullopt},
      // Ranges that fit an unsigned 16-bit field, as an m-line index does.
      {65535, 0, 65535, 65535},
      {65536, 0, 65535, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(page_integer(c.value, c.min, c.max), c.out) << c.value << " in [" << c.min << ", " << c.max << "]";
}

}  // namespace
}  // namespace roamlet::webrtc
