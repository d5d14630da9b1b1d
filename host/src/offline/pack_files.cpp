/*
 * Stores region packs as files in one folder with a chunked import: POST pieces land in <id>.part
 * at increasing offsets, a POST with done=1 renames it to <id>.pmtiles, GET reads byte ranges of
 * the finished file, and DELETE drops both. The constructor clears .part files left from
 * unfinished imports, so a piece with a nonzero offset after a restart finds no .part and gets
 * 409.
 */
#include "pack_files.hpp"

#include <libsoup/soup.h>

#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "gobject_ptr.hpp"
#include "offline/tile_rules.hpp"
#include "scheme_response.hpp"

namespace roamlet {
namespace {

namespace fs = std::filesystem;

const char* query_value(GHashTable* query, const char* name) {
  return query ? static_cast<const char*>(g_hash_table_lookup(query, name)) : nullptr;
}

// The request's body, or nothing when it is bigger than `limit`.
std::optional<std::vector<char>> read_body(WebKitURISchemeRequest* request, std::uint64_t limit) {
  GObjectPtr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
  std::vector<char> body;
  // A request without a body yields an empty body, not nothing.
  if (!stream) return body;
  std::vector<char> block(256 * 1024);
  for (;;) {
    gsize got = 0;
    // read_all fills the whole block unless the stream ends; a read error also gives nothing.
    if (!g_input_stream_read_all(stream.get(), block.data(), block.size(), &got, nullptr, nullptr)) return std::nullopt;
    body.insert(body.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got));
    // Checked per block, so up to one block past limit is read before refusal.
    if (body.size() > limit) return std::nullopt;
    // A short block is the end; a body that is an exact multiple of the block ends on a read of
    // zero bytes.
    if (got < block.size()) return body;
  }
}

}  // namespace

PackFiles::PackFiles(fs::path folder) : folder_(std::move(folder)) {
  std::error_code error;
  // The error_code overloads keep a missing folder from throwing; iteration simply ends.
  for (const auto& item : fs::directory_iterator(folder_, error)) {
    if (item.path().extension() == ".part") fs::remove(item.path(), error);
  }
}

void PackFiles::handle(WebKitURISchemeRequest* request, std::string_view id, std::string_view method, GHashTable* query) {
  // is_pack_id is checked before the id goes into any path.
  if (!is_pack_id(id)) return finish_text(request, 400, "not a pack name");
  const fs::path whole = folder_ / (std::string(id) + ".pmtiles");
  const fs::path part = folder_ / (std::string(id) + ".part");
  std::error_code error;

  if (method == "GET") {
    const std::uintmax_t size = fs::file_size(whole, error);
    if (error) return finish_text(request, 404, "no such pack");
    SoupMessageHeaders* asked = webkit_uri_scheme_request_get_http_headers(request);
    const char* header = asked ? soup_message_headers_get_one(asked, "Range") : nullptr;
    const auto range = byte_range(header ? header : "", size);
    // An unreadable Range, or one longer than max_pack_read, is answered 416.
    if (!range || range->length > max_pack_read) return finish_text(request, 416, "range not satisfiable");
    std::vector<char> bytes(range->length);
    std::ifstream file(whole, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(range->first));
    if (!file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return finish_text(request, 500, "pack not readable");
    g_autoptr(GBytes) body = g_bytes_new(bytes.data(), bytes.size());
    const std::string last = std::to_string(range->first + range->length - 1);
    HeaderList headers{{"Accept-Ranges", "bytes"}, {"Cache-Control", "no-store"}};
    // For first 0 and length 100 of a 1000-byte pack: "bytes 0-99/1000".
    if (header) headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" + last + "/" + std::to_string(size));
    return finish_request(request, header ? 206 : 200, "application/octet-stream", body, headers);
  }

  if (method == "DELETE") {
    fs::remove(whole, error);
    // Errors are ignored, so deleting a pack that is absent also answers 200.
    fs::remove(part, error);
    return finish_text(request, 200, "deleted");
  }

  if (method != "POST") return finish_text(request, 405, "method not allowed");
  fs::create_directories(folder_, error);
  if (const char* done = query_value(query, "done"); done && std::string_view(done) == "1") {
    fs::rename(part, whole, error);
    // The rename fails when there is no .part, as when no import started or it was deleted.
    return error ? finish_text(request, 409, "no import under way") : finish_text(request, 200, "kept");
  }
  const char* offset_text = query_value(query, "offset");
  // A missing or non-numeric offset reads as 0, which starts a new import.
  const std::uint64_t offset = offset_text ? g_ascii_strtoull(offset_text, nullptr, 10) : 0;
  // Offset 0 truncates without checking the .part; any other offset must equal its current size.
  const std::uintmax_t written = offset == 0 ? 0 : fs::file_size(part, error);
  // Pieces come in order; a gap or an overlap means the import went wrong somewhere.
  if (error || written != offset) return finish_text(request, 409, "pieces out of order");
  const auto piece = read_body(request, max_pack_piece);
  if (!piece) return finish_text(request, 413, "piece too big");
  std::ofstream file(part, offset == 0 ? std::ios::binary | std::ios::trunc : std::ios::binary | std::ios::app);
  if (!file.write(piece->data(), static_cast<std::streamsize>(piece->size())) || !file.flush()) {
    file.close();
    fs::remove(part, error);
    return finish_text(request, 507, "the pack could not be written (is the disk full?)");
  }
  // The answer is the next offset to send: after a 1048576-byte first piece, "1048576".
  return finish_text(request, 200, std::to_string(offset + piece->size()));
}

}  // namespace roamlet
