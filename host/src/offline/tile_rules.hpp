// The rules of the desktop's offline maps that need no GTK: which tile addresses the host fetches,
// how long a tile stays fresh, which tiles leave a full cache, which byte range a read asks for,
// and which names a kept pack may have.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace roamlet {

inline constexpr std::uint64_t default_tile_cache_bytes = 200ull * 1024 * 1024;
inline constexpr std::uint64_t min_tile_cache_bytes = 1ull * 1024 * 1024;
inline constexpr std::uint64_t max_tile_cache_bytes = 10ull * 1024 * 1024 * 1024;
// A tile is a picture of a few kilobytes; anything far bigger is not a tile.
inline constexpr std::uint64_t max_tile_bytes = 8ull * 1024 * 1024;

// An http(s) address of at most 2,048 characters with a host and no spaces or control characters.
bool is_tile_address(std::string_view url);

// The cache's bound from the page's "tileBytes" value; out of range or unreadable: the default.
std::uint64_t tile_cache_bound(std::string_view text);

struct TileFreshness {
  bool keep;                   // false for "no-store"
  std::int64_t fresh_until_ms;  // until then answered from the cache without asking the server
};

// From the response's Cache-Control and Expires: max-age, else Expires, else stale at once
// ("no-cache" too). Kept either way unless "no-store": a stale tile still serves offline.
TileFreshness tile_freshness(std::string_view cache_control, std::string_view expires, std::int64_t now_ms);

// An HTTP date (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT") in ms since the epoch.
std::optional<std::int64_t> parse_http_date(std::string_view text);

struct CachedTile {
  std::string key;
  std::uint64_t size;
  std::int64_t used_ms;
};

// The keys to drop, least recently used first, until the rest fit within `bound`.
std::vector<std::string> tiles_to_evict(std::vector<CachedTile> tiles, std::uint64_t bound);

struct ByteRange {
  std::uint64_t first;
  std::uint64_t length;
};

// One range of a "Range: bytes=…" header over a file of `size` bytes ("a-b", "a-", "-n"); no
// header means the whole file. Nothing when the range cannot be satisfied or does not read.
std::optional<ByteRange> byte_range(std::string_view header, std::uint64_t size);

// A pack's name on disk: 1 to 64 of [0-9a-z-], so that it can never leave the packs folder.
bool is_pack_id(std::string_view id);

}  // namespace roamlet
