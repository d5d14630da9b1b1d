// How a request path of the web view is answered from the asset table.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "asset_table.hpp"

namespace roamlet {

// The lookup key a request path starts from: one trailing slash dropped, percent-escapes decoded,
// a leading slash ensured; the empty path means "/index.html".
std::string request_key(std::string_view path);

// The entry a request path names: the key, else key + ".html", else key + "/index.html",
// else "/index.html". Nothing only when the table lacks even "/index.html".
const AssetEntry* resolve_request(std::span<const AssetEntry> table, std::string_view path);

struct ServedAsset {
  std::string_view key;
  std::string_view mime;
  std::vector<unsigned char> body;
};

// The answer to a request; nothing when no entry is found or its bytes do not decompress.
std::optional<ServedAsset> serve_request(std::span<const AssetEntry> table, std::string_view path);

}  // namespace roamlet
