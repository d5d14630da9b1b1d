// The per-user folders the host writes to.
#pragma once

#include <string>

namespace roamlet {

// $XDG_DATA_HOME/<identifier>: the page's databases and local storage.
std::string app_data_dir();
// $XDG_CACHE_HOME/<identifier>: the web view's caches.
std::string app_cache_dir();
// The user's download folder, else $HOME/Downloads.
std::string download_dir();

}  // namespace roamlet
