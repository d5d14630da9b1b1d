#include "context_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

namespace roamlet {
namespace {

TEST(ContextThread, RunsOnItsOwnThreadWithAnEightMebibyteStack) {
  const pthread_t caller = pthread_self();
  bool other_thread = false;
  std::size_t stack = 0;
  run_on_context_thread([&] {
    other_thread = !pthread_equal(caller, pthread_self());
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, std::size_t{8} << 20);
}

TEST(ContextThread, AFailureOnTheThreadReachesTheCaller) {
  try {
    run_on_context_thread([] { throw std::runtime_error("the asset table has no /index.html"); });
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the asset table has no /index.html");
  }
  EXPECT_STREQ(ThreadStartError().what(), "unable to create thread with 8MiB stack");
}

}  // namespace
}  // namespace roamlet
