/*
 * Registers the app's URI scheme on a web context and answers its requests. Paths under the
 * offline prefix go to OfflineMaps. Every other path is looked up in the AssetCache and answered
 * with its body and type, or finished with an error. One Assets holder is made at registration and
 * passed to every request as user data, and the context frees it through the destroy notify.
 */
#include "scheme_handler.hpp"

#include <libsoup/soup.h>

#include <memory>
#include <string>
#include <vector>

#include "asset_request.hpp"
#include "gobject_ptr.hpp"
#include "identity.hpp"
#include "offline/offline_requests.hpp"

namespace roamlet {
namespace {

// Lives as long as the scheme's registration; the asset cache is shared with the caller through
// the shared_ptr.
struct Assets {
  Assets(std::shared_ptr<AssetCache> assets, const std::string& data_dir, const std::string& cache_dir)
      : cache(std::move(assets)), offline(data_dir, cache_dir) {}
  std::shared_ptr<AssetCache> cache;
  OfflineMaps offline;
};

void handle_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* assets = static_cast<Assets*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A request with no path never goes to the offline maps; it is looked up as an empty path.
  if (path && std::string_view(path).starts_with(offline_prefix)) return assets->offline.handle(request, path);
  auto served = assets->cache->serve(path ? path : "");
  // An asset the cache cannot serve ends the request with a GLib error rather than an HTTP status.
  if (!served) {
    g_autoptr(GError) error = g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "cannot serve %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    return;
  }

  // The GBytes shares the cached answer, so the stream reads it without a copy.
  using Held = std::shared_ptr<const ServedAsset>;
  const gsize length = served->body.size();
  const void* start = served->body.data();
  // A heap copy of the shared_ptr rides along as the GBytes' user data. It keeps the asset alive
  // until the free function deletes it when the last GBytes reference goes.
  auto held = std::make_unique<Held>(served);
  g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(
      start, length, [](gpointer p) { std::unique_ptr<Held>(static_cast<Held*>(p)); }, held.release());
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), length));

  // The copy gives the terminating NUL that the C calls below need.
  const std::string mime(served->mime);
  webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  // fetch() only sees the type through a real header, and WebAssembly streaming compilation needs it.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers over
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, std::shared_ptr<AssetCache> assets, const std::string& data_dir,
                           const std::string& cache_dir) {
  const std::string scheme(uri_scheme);
  // The page needs a secure context (crypto, storage); it must not be "local", or module scripts never run.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        scheme.c_str());
  // Ownership of the holder passes to the context, whose destroy notify deletes it.
  auto holder = std::make_unique<Assets>(std::move(assets), data_dir, cache_dir);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), handle_request, holder.release(),
                                         [](gpointer p) { std::unique_ptr<Assets>(static_cast<Assets*>(p)); });
}

}  // namespace roamlet
