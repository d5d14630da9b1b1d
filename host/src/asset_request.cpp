/*
 * Answers web view request paths from the embedded asset table: request_key normalises a path,
 * resolve_request tries fixed fallbacks through find_asset, and serve_request decompresses the
 * entry found and picks its MIME type. AssetCache keeps one once_flag-guarded answer per table
 * entry, so each entry's work runs at most once across threads, while prepare_all fills entries
 * ahead of serve.
 */
#include "asset_request.hpp"

#include "mime.hpp"

namespace roamlet {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' not followed by two hex digits is kept as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // For "%41" at the end, 0 + 2 < 3 holds and it becomes "A"; a final "%4" is copied as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

std::string request_key(std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string key = percent_decode(path);
  if (key.empty()) return "/index.html";
  if (key.front() != '/') key.insert(key.begin(), '/');
  return key;
}

const AssetEntry* resolve_request(std::span<const AssetEntry> table, std::string_view path) {
  const std::string key = request_key(path);
  // A path with no file of its own, such as "/map/42", falls back to "/index.html" for the page to
  // route.
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")})
    if (const AssetEntry* entry = find_asset(table, candidate)) return entry;
  return nullptr;
}

std::optional<ServedAsset> serve_request(std::span<const AssetEntry> table, std::string_view path) {
  const AssetEntry* entry = resolve_request(table, path);
  if (!entry) return std::nullopt;
  auto body = decompress(*entry);
  if (!body) return std::nullopt;
  const std::string_view mime = mime_type(entry->key, *body);
  return ServedAsset{entry->key, mime, std::move(*body)};
}

AssetCache::AssetCache(std::span<const AssetEntry> table) : table_(table), slots_(table.size()) {}

std::shared_ptr<const ServedAsset> AssetCache::at(std::size_t index) {
  Slot& slot = slots_[index];
  // An entry's key resolves to that entry itself, so its answer fits every path that reaches it.
  std::call_once(slot.once, [&] {
    // When decompression fails, served stays nullptr, and call_once never runs this again.
    if (auto served = serve_request(table_, table_[index].key)) slot.served = std::make_shared<const ServedAsset>(std::move(*served));
  });
  return slot.served;
}

std::shared_ptr<const ServedAsset> AssetCache::serve(std::string_view path) {
  const AssetEntry* entry = resolve_request(table_, path);
  // find_asset points into table_, so the distance from its start is the entry's slot index.
  return entry ? at(static_cast<std::size_t>(entry - table_.data())) : nullptr;
}

void AssetCache::prepare_all(std::stop_token stop) {
  // Checked between entries only; an entry being made finishes first.
  for (std::size_t i = 0; i < slots_.size() && !stop.stop_requested(); ++i) at(i);
}

}  // namespace roamlet
