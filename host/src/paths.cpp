/*
 * Builds the host's per-user folder paths from GLib's XDG lookups, each app folder being a base
 * folder joined with the app's identifier.
 */
#include "paths.hpp"

#include <glib.h>

#include "identity.hpp"

namespace roamlet {
namespace {

// The joined path is copied into the std::string before g_autofree frees it.
std::string join(const char* base, std::string_view leaf) {
  g_autofree char* path = g_build_filename(base, std::string(leaf).c_str(), nullptr);
  return path;
}

}  // namespace

std::string app_data_dir() { return join(g_get_user_data_dir(), identifier); }

std::string app_cache_dir() { return join(g_get_user_cache_dir(), identifier); }

std::string download_dir() {
  // GLib gives null when no download folder is configured.
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return dir;
  return join(g_get_home_dir(), "Downloads");
}

}  // namespace roamlet
