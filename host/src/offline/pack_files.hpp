// Region packs on the desktop: each archive a file in the packs folder of the data folder, written
// in pieces as the page imports it and read by range as the map asks for tiles, so that no pack is
// ever held whole in memory on either side.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace roamlet {

inline constexpr std::uint64_t max_pack_piece = 16ull * 1024 * 1024;
inline constexpr std::uint64_t max_pack_read = 64ull * 1024 * 1024;

class PackFiles {
 public:
  // An import cut short by a crash left a partial file: it goes now.
  explicit PackFiles(std::filesystem::path folder);

  // GET: a range of the pack. POST ?offset=N: the next piece of an import (N must be the bytes
  // written so far). POST ?done=1: the import is whole. DELETE: the pack goes. `id` is checked.
  void handle(WebKitURISchemeRequest* request, std::string_view id, std::string_view method, GHashTable* query);

 private:
  std::filesystem::path folder_;
};

}  // namespace roamlet
