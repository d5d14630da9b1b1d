/*
 * Routes the host's offline-map requests: handle strips offline_prefix, reads the method and query
 * string, and passes tile fetches to TileCache and pack reads and writes to PackFiles, answering
 * anything else with 404. Tiles live under the cache folder, packs under the data folder.
 */
#include "offline/offline_requests.hpp"

#include "offline/tile_rules.hpp"
#include "scheme_response.hpp"

namespace roamlet {
namespace {

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Query = std::unique_ptr<GHashTable, HashTableUnref>;

Query query_of(WebKitURISchemeRequest* request) {
  // The query stays encoded here; g_uri_parse_params decodes each name and value.
  g_autoptr(GUri) uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED_QUERY, nullptr);
  const char* query = uri ? g_uri_get_query(uri) : nullptr;
  // No query, or a URI that does not parse, leaves every value null.
  if (!query) return nullptr;
  return Query(g_uri_parse_params(query, -1, "&", G_URI_PARAMS_NONE, nullptr));
}

const char* value_of(const Query& query, const char* name) {
  return query ? static_cast<const char*>(g_hash_table_lookup(query.get(), name)) : nullptr;
}

}  // namespace

OfflineMaps::OfflineMaps(const std::string& data_dir, const std::string& cache_dir)
    : tiles_(std::filesystem::path(cache_dir) / "tiles"), packs_(std::filesystem::path(data_dir) / "packs") {}

void OfflineMaps::handle(WebKitURISchemeRequest* request, std::string_view path) {
  const std::string_view what = path.substr(offline_prefix.size());
  const char* method_text = webkit_uri_scheme_request_get_http_method(request);
  // A request with no method is treated as GET.
  const std::string_view method = method_text ? method_text : "GET";
  const Query query = query_of(request);
  if (what == "tile") {
    const char* url = value_of(query, "url");
    const char* bytes = value_of(query, "bytes");
    if (method != "GET" || !url || !is_tile_address(url)) return finish_text(request, 400, "not a tile address");
    return tiles_.serve(request, url, tile_cache_bound(bytes ? bytes : ""));
  }
  // Six characters, "packs/", are cut so PackFiles gets just the id.
  if (what.starts_with("packs/")) return packs_.handle(request, what.substr(6), method, query.get());
  finish_text(request, 404, "not found");
}

}  // namespace roamlet
