/*
 * Picks the MIME type for an asset: the content's leading bytes win for PNG and WebAssembly, then
 * the key's extension is matched exactly against a fixed table, and anything else is sent as HTML.
 */
#include "mime.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace roamlet {
namespace {

constexpr unsigned char png_signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr unsigned char wasm_magic[] = {0x00, 'a', 's', 'm'};

constexpr std::array<std::pair<std::string_view, std::string_view>, 9> by_extension{{
    {".html", "text/html"},
    {".js", "text/javascript"},
    {".css", "text/css"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".ico", "image/vnd.microsoft.icon"},
    {".txt", "text/plain"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
}};

bool starts_with(std::span<const unsigned char> content, std::span<const unsigned char> prefix) {
  return content.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), content.begin());
}

// The extension of the last path segment, dot included; empty when it has none.
std::string_view extension(std::string_view key) {
  // For "/assets/app.js" the name is "app.js" and the extension ".js"; "/LICENSE" has none.
  const auto name = key.substr(key.rfind('/') + 1);  // npos + 1 == 0: the whole key
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
}

}  // namespace

std::string_view mime_type(std::string_view key, std::span<const unsigned char> content) {
  // Checked before the extension, so a PNG stored under any name is still served as an image.
  if (starts_with(content, png_signature)) return "image/png";
  if (starts_with(content, wasm_magic)) return "application/wasm";
  const auto ext = extension(key);
  for (const auto& [suffix, type] : by_extension)
    if (ext == suffix) return type;
  return "text/html";
}

}  // namespace roamlet
