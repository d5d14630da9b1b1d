// Runs the application: the window, its web view and the main loop, until the window closes.
#pragma once

#include <stdexcept>

#include "app_context.hpp"

namespace roamlet {

// A failure to start the application, with the reason as its message.
struct AppError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Must run on the main thread. Returns when the window has closed; AppError when it cannot start.
void run_app(const AppContext& context, int* argc, char*** argv);

inline constexpr const char* app_failure_prefix = "error while running the application: ";

}  // namespace roamlet
