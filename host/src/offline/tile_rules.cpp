/*
 * Pure rules for the offline maps that need no GTK: address checks, the cache bound, HTTP
 * freshness, eviction by last use, byte ranges and pack names. The private helpers whole_number
 * and directive read the plain numbers and Cache-Control directives that the public functions
 * build on. No function keeps state. Malformed input gives nullopt, false or a default rather than
 * an error.
 */
#include "tile_rules.hpp"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <ctime>
#include <array>

namespace roamlet {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Only a whole string of decimal digits reads: no sign, no spaces, nothing after. A value past
// 2^64−1 fails in from_chars and gives nothing too.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The value of a directive such as "max-age=600" in a comma-separated header; "" when bare.
std::optional<std::string> directive(std::string_view header, std::string_view name) {
  // The header is lowercased before matching, so `name` must be given in lowercase, and the value
  // comes back lowercased.
  const std::string text = lower(header);
  std::size_t at = 0;
  // Splits at commas and trims spaces. Given "public, Max-Age=\"600\"" and "max-age", the second
  // part matches and "600" comes back without its quotes. An empty header gives one empty part,
  // which never matches.
  while (at <= text.size()) {
    std::size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    std::string_view part(text.data() + at, end - at);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    const std::size_t eq = part.find('=');
    // With no '=' the whole part is the name, so a bare "no-cache" matches and gives "".
    if (part.substr(0, eq) == name) {
      if (eq == std::string_view::npos) return std::string();
      std::string_view value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

bool is_tile_address(std::string_view url) {
  if (url.size() > 2048) return false;
  std::string_view rest;
  if (url.starts_with("https://")) rest = url.substr(8);
  else if (url.starts_with("http://")) rest = url.substr(7);
  else return false;
  if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') return false;
  // Bytes of 0x80 and above pass; only spaces, control characters and DEL are refused.
  return std::none_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

std::uint64_t tile_cache_bound(std::string_view text) {
  const auto value = whole_number(text);
  // For example, "5000" is below the 1 MiB floor and gives the 200 MiB default, as do "" and
  // "12MB".
  if (!value || *value < min_tile_cache_bytes || *value > max_tile_cache_bytes) return default_tile_cache_bytes;
  return *value;
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  static constexpr std::array<std::string_view, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Every field sits at a fixed place in the 29-character form; the weekday's letters are not
  // checked.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") return std::nullopt;
  const auto number = [&](std::size_t at, std::size_t length) { return whole_number(text.substr(at, length)); };
  const auto day = number(5, 2), year = number(12, 4), hour = number(17, 2), minute = number(20, 2), second = number(23, 2);
  const auto month = std::find(months.begin(), months.end(), text.substr(8, 3));
  if (!day || !year || !hour || !minute || !second || month == months.end()) return std::nullopt;
  if (text[7] != ' ' || text[11] != ' ' || text[16] != ' ' || text[19] != ':' || text[22] != ':') return std::nullopt;
  // A second of 60 is allowed for a leap second; years before 1970 are refused.
  if (*day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60 || *year < 1970) return std::nullopt;
  std::tm tm{};
  tm.tm_year = static_cast<int>(*year) - 1900;
  tm.tm_mon = static_cast<int>(month - months.begin());
  tm.tm_mday = static_cast<int>(*day);
  tm.tm_hour = static_cast<int>(*hour);
  tm.tm_min = static_cast<int>(*minute);
  tm.tm_sec = static_cast<int>(*second);
  // timegm reads the fields as UTC, which matches the GMT suffix.
  const std::time_t seconds = timegm(&tm);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(seconds) * 1000;
}

TileFreshness tile_freshness(std::string_view cache_control, std::string_view expires, std::int64_t now_ms) {
  // The order sets precedence: no-store over no-cache over max-age over Expires, so "no-cache,
  // max-age=600" is stale at once.
  if (directive(cache_control, "no-store")) return {false, now_ms};
  if (directive(cache_control, "no-cache")) return {true, now_ms};
  if (const auto max_age = directive(cache_control, "max-age")) {
    // A lifetime past a year is read as a year: the server meant "for good".
    const auto seconds = whole_number(*max_age);
    // For example, max-age=600 at now N gives N + 600000, and max-age=100000000 is cut to 31536000
    // seconds.
    if (seconds) return {true, now_ms + static_cast<std::int64_t>(std::min<std::uint64_t>(*seconds, 365ull * 86400)) * 1000};
    // A max-age that does not read is stale at once, and Expires is then not consulted.
    return {true, now_ms};
  }
  const auto until = parse_http_date(expires);
  // An Expires in the past, or one that does not read, gives now: the tile is kept but stale.
  return {true, until ? std::max(*until, now_ms) : now_ms};
}

std::vector<std::string> tiles_to_evict(std::vector<CachedTile> tiles, std::uint64_t bound) {
  std::uint64_t total = 0;
  for (const auto& tile : tiles) total += tile.size;
  // Oldest use first; equal times fall back to the key, so the order is the same on every run.
  std::sort(tiles.begin(), tiles.end(), [](const CachedTile& a, const CachedTile& b) {
    return a.used_ms != b.used_ms ? a.used_ms < b.used_ms : a.key < b.key;
  });
  std::vector<std::string> gone;
  // For sizes 5, 3 and 4 used at 10, 30 and 20 with bound 8, the total of 12 loses the tile used
  // at 10, reaches 7 and stops.
  for (const auto& tile : tiles) {
    if (total <= bound) break;
    total -= tile.size;
    gone.push_back(tile.key);
  }
  return gone;
}

std::optional<ByteRange> byte_range(std::string_view header, std::uint64_t size) {
  // No header means the whole file, which is {0, 0} for an empty file.
  if (header.empty()) return ByteRange{0, size};
  if (!header.starts_with("bytes=")) return std::nullopt;
  const std::string_view ranges = header.substr(6);
  const std::size_t dash = ranges.find('-');
  // Only one range is taken; a list with a comma is refused.
  if (dash == std::string_view::npos || ranges.find(',') != std::string_view::npos) return std::nullopt;
  const std::string_view from = ranges.substr(0, dash), to = ranges.substr(dash + 1);
  if (from.empty()) {
    // The last n bytes.
    const auto n = whole_number(to);
    // For size 100, "bytes=-30" gives {70, 30} and "-500" gives the whole file; "-0" or an empty
    // file gives nothing.
    if (!n || *n == 0 || size == 0) return std::nullopt;
    const std::uint64_t length = std::min(*n, size);
    return ByteRange{size - length, length};
  }
  const auto first = whole_number(from);
  // A start at or past the end cannot be satisfied, so any range over an empty file fails here.
  if (!first || *first >= size) return std::nullopt;
  if (to.empty()) return ByteRange{*first, size - *first};
  const auto last = whole_number(to);
  if (!last || *last < *first) return std::nullopt;
  // The end is clipped to the last byte: for size 100, "bytes=10-500" gives {10, 90} and
  // "bytes=10-19" gives {10, 10}.
  return ByteRange{*first, std::min(*last, size - 1) - *first + 1};
}

bool is_pack_id(std::string_view id) {
  // Checked byte by byte, so uppercase letters, '.', '/' and any byte outside ASCII all fail.
  return !id.empty() && id.size() <= 64 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-'; });
}

}  // namespace roamlet
