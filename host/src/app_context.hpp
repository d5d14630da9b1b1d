// Everything the host needs to open its window, gathered before any window exists.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "asset_request.hpp"
#include "asset_table.hpp"
#include "identity.hpp"

namespace roamlet {

struct Options {
  bool dev_server = false;  // --dev or ROAMLET_DEV_SERVER=1: load the page from Vite's server
  bool automation = false;  // --automation or ROAMLET_AUTOMATION=1: let WebDriver drive the window
};

Options parse_options(int argc, char** argv);

struct AppContext {
  Options options;
  WindowSettings window;
  std::string data_dir;
  std::string cache_dir;
  std::string start_uri;
  std::string page_origin;  // navigations inside it stay in the window
  std::span<const AssetEntry> assets;
  std::shared_ptr<AssetCache> asset_cache;  // the assets' answers, shared with the scheme handler
};

// Plain data only: GTK and WebKit objects belong to the main thread and are made there.
// Throws std::runtime_error with the reason when the context cannot be built.
AppContext build_app_context(const Options& options);

inline constexpr const char* context_failure_line =
    "error: the generated application context failed during creation";

}  // namespace roamlet
