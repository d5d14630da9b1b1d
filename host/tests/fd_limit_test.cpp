// The soft file descriptor limit the program asks for at start.
#include <gtest/gtest.h>

#include "fd_limit.hpp"

namespace roamlet {
namespace {

TEST(FdLimit, RaisesTheSoftLimitTowardsTheHardOneWithinTheCeiling) {
  const struct {
    rlim_t soft, hard, out;
  } cases[] = {
      {1024, 4096, 4096},                  // up to the hard limit
      {1024, 1048576, 8192},               // a large hard limit: the ceiling
      {1024, RLIM_INFINITY, 8192},         // an unlimited one too
      {1024, 1024, 1024},                  // nothing to gain
      {20000, 20000, 20000},               // already above the ceiling: never lowered
      {RLIM_INFINITY, RLIM_INFINITY, RLIM_INFINITY},
      {256, 8192, 8192},
  };
  for (const auto& c : cases) EXPECT_EQ(raised_soft_limit(c.soft, c.hard), c.out) << c.soft << " / " << c.hard;
}

}  // namespace
}  // namespace roamlet
