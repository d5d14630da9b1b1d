// Roamlet's desktop host: builds the application context on its own thread, then runs the window.
// Exit status 0 after a normal close, 101 after a start-up failure.
#include <exception>
#include <iostream>
#include <optional>
#include <stop_token>
#include <thread>

#include "app.hpp"
#include "app_context.hpp"
#include "context_thread.hpp"
#include "fd_limit.hpp"

namespace {
constexpr int startup_failure = 101;
}

int main(int argc, char** argv) {
  // Before any thread or helper process starts, so that all of them share the raised limit.
  roamlet::raise_fd_limit();
  const roamlet::Options options = roamlet::parse_options(argc, argv);

  std::optional<roamlet::AppContext> context;
  try {
    roamlet::run_on_context_thread([&] { context = roamlet::build_app_context(options); });
  } catch (const roamlet::ThreadStartError& e) {
    std::cerr << e.what() << '\n';
    return startup_failure;
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n' << roamlet::context_failure_line << '\n';
    return startup_failure;
  }

  // The other assets are decompressed meanwhile, while GTK and WebKit start on this thread, so that
  // the page's requests find them ready. Stopped and joined before the context goes.
  const std::jthread prepare([cache = context->asset_cache](std::stop_token stop) { cache->prepare_all(stop); });
  try {
    roamlet::run_app(*context, &argc, &argv);
  } catch (const std::exception& e) {
    std::cerr << roamlet::app_failure_prefix << e.what() << '\n';
    return startup_failure;
  }
  return 0;
}
