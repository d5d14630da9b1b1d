// How a request path of the web view is answered from the asset table.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <stop_token>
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

// Answers made once per entry and shared after, so a request costs no decompression or copy once
// its entry is ready. A thread may prepare every entry at start-up while requests are answered.
class AssetCache {
 public:
  explicit AssetCache(std::span<const AssetEntry> table);

  // serve_request's answer, shared; nullptr where serve_request has none. Any thread.
  std::shared_ptr<const ServedAsset> serve(std::string_view path);

  // Makes every answer not made yet, in table order, until `stop` is requested.
  void prepare_all(std::stop_token stop);

 private:
  struct Slot {
    std::once_flag once;
    std::shared_ptr<const ServedAsset> served;
  };
  std::shared_ptr<const ServedAsset> at(std::size_t index);

  std::span<const AssetEntry> table_;
  std::vector<Slot> slots_;
};

}  // namespace roamlet
