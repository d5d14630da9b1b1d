// What the program is, and the one window it opens. Fixed when the program is built.
#pragma once

#include <string_view>

namespace roamlet {

inline constexpr std::string_view product_name = "Roamlet";
inline constexpr std::string_view version = "0.0.1";
inline constexpr unsigned version_major = 0, version_minor = 0, version_patch = 1;
inline constexpr std::string_view description = "P2P Encrypted Map Application";
// Also names the per-user folders that hold the page's storage.
inline constexpr std::string_view identifier = "org.roamlet.Roamlet";

// The page's origin is "roamlet://app".
inline constexpr std::string_view uri_scheme = "roamlet";
inline constexpr std::string_view app_origin = "roamlet://app";
inline constexpr std::string_view dev_server_origin = "http://127.0.0.1:5173";

struct WindowSettings {
  std::string_view label = "main";
  std::string_view title = "Roamlet";
  int width = 1024;
  int height = 768;
  int min_width = 400;
  int min_height = 400;
};

}  // namespace roamlet
