// The desktop's tile cache: tiles of the online map, fetched by the host for the page and kept in
// the cache folder, so that what was seen online shows offline, across restarts too. Bounded (least
// recently used go first), fresh for as long as their server says; a stale tile is asked for again
// and still served when the network cannot be had.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace roamlet {

class TileCache {
 public:
  explicit TileCache(std::filesystem::path folder);
  ~TileCache();
  TileCache(const TileCache&) = delete;
  TileCache& operator=(const TileCache&) = delete;

  // Answers the request with the tile at `url` (a checked http(s) address), now or once fetched.
  void serve(WebKitURISchemeRequest* request, const std::string& url, std::uint64_t bound);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace roamlet
