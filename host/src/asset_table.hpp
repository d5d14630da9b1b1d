// The front end's files, carried inside the executable Brotli-compressed.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace roamlet {

struct AssetEntry {
  std::string_view key;        // path from the site root, with a leading slash: "/index.html"
  const unsigned char* data;   // Brotli-compressed bytes
  std::size_t size;            // compressed size
  std::size_t original_size;   // size once decompressed
};

// The table generated at build time from the front end's build folder, sorted by key.
std::span<const AssetEntry> embedded_assets();

// Exact-key lookup by binary search; `table` must be sorted by key.
const AssetEntry* find_asset(std::span<const AssetEntry> table, std::string_view key);

// The entry's original bytes, or nothing when they do not decompress to exactly the recorded size.
std::optional<std::vector<unsigned char>> decompress(const AssetEntry& entry);

}  // namespace roamlet
