#include "asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace roamlet {

const AssetEntry* find_asset(std::span<const AssetEntry> table, std::string_view key) {
  const auto it = std::lower_bound(table.begin(), table.end(), key,
                                   [](const AssetEntry& entry, std::string_view k) { return entry.key < k; });
  return it != table.end() && it->key == key ? &*it : nullptr;
}

std::optional<std::vector<unsigned char>> decompress(const AssetEntry& entry) {
  // One spare byte: output that would overflow the recorded size is caught as a mismatch.
  std::vector<unsigned char> out(entry.original_size + 1);
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(entry.size, entry.data, &size, out.data()) != BROTLI_DECODER_RESULT_SUCCESS ||
      size != entry.original_size)
    return std::nullopt;
  out.resize(size);
  return out;
}

}  // namespace roamlet
