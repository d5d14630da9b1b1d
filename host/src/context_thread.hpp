// The thread the application context is built on.
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>

namespace roamlet {

inline constexpr std::size_t context_stack_bytes = 8u << 20;

struct ThreadStartError : std::runtime_error {
  ThreadStartError() : std::runtime_error("unable to create thread with 8MiB stack") {}
};

// Runs `work` on a new thread with an 8 MiB stack and waits for it to end. An exception thrown by
// `work` is rethrown here; ThreadStartError when the thread cannot be started.
void run_on_context_thread(const std::function<void()>& work);

}  // namespace roamlet
