// File names for downloads the page starts.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace roamlet {

// The page's suggested name made safe as one file name: its last path segment only, without
// leading dots or control characters; "download" when nothing is left.
std::string sanitize_download_name(std::string_view suggested);

// `name` if it is not taken, else "stem (1).ext", "stem (2).ext", ... — the first one not taken.
std::string unused_download_name(const std::string& name, const std::function<bool(const std::string&)>& taken);

}  // namespace roamlet
