// The host's side of offline maps, under the app's own origin: /_host/tile?url=…&bytes=… answers a
// tile of the online map through the tile cache; /_host/packs/<id> reads, writes and deletes a
// region pack's file.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "offline/pack_files.hpp"
#include "offline/tile_cache.hpp"

namespace roamlet {

inline constexpr std::string_view offline_prefix = "/_host/";

class OfflineMaps {
 public:
  OfflineMaps(const std::string& data_dir, const std::string& cache_dir);

  // A request whose path starts with `offline_prefix`; always answered.
  void handle(WebKitURISchemeRequest* request, std::string_view path);

 private:
  TileCache tiles_;
  PackFiles packs_;
};

}  // namespace roamlet
