/*
 * Serves map tiles to the web view from a disk folder or from the network. TileCache::serve turns
 * the address into a key and answers a still-fresh kept tile from disk. Otherwise it starts an
 * asynchronous libsoup fetch, whose result on_fetched passes to the page and, unless the server
 * forbids storing, writes to disk through Impl::keep. Impl holds the index of kept tiles and their
 * total size, loaded from the folder on the first serve, with each tile a .tile file beside a
 * .meta record. Tiles used least recently are removed whenever the total passes the caller's
 * bound, and destroying the cache cancels a shared cancellable so pending fetches end without
 * touching it.
 */
#include "tile_cache.hpp"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <libsoup/soup.h>
#include <sys/stat.h>

#include <chrono>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "gobject_ptr.hpp"
#include "identity.hpp"
#include "offline/tile_rules.hpp"
#include "scheme_response.hpp"

namespace roamlet {
namespace {

namespace fs = std::filesystem;

// Wall-clock milliseconds since the epoch, the same scale as the freshness times from
// tile_freshness and the file times read in load, so they compare directly.
std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The key is the SHA-256 of the address as hex, so any address gives a fixed-length file name with
// no slashes. The string is copied out before g_autofree frees the checksum.
std::string key_of(const std::string& url) {
  g_autofree gchar* sum = g_compute_checksum_for_string(G_CHECKSUM_SHA256, url.c_str(), static_cast<gssize>(url.size()));
  return sum;
}

// The identification tile servers ask of every program that fetches from them.
std::string user_agent() { return std::string(product_name) + "/" + std::string(version) + " (desktop map app)"; }

// Parameters after the type do not matter; only the "image/" start is checked.
bool is_picture(std::string_view mime) { return mime.starts_with("image/"); }

}  // namespace

struct TileCache::Impl {
  // One kept tile: the size of its .tile file, its last use in ms, the time until which it is
  // answered without asking the server, and the type it is answered with.
  struct Entry {
    std::uint64_t size;
    std::int64_t used_ms;
    std::int64_t fresh_until_ms;
    std::string mime;
  };

  fs::path folder;
  // Keyed by key_of. `total` is kept equal to the sum of the entries' sizes: remove and keep
  // adjust it together with each entry they change.
  std::unordered_map<std::string, Entry> index;
  std::uint64_t total = 0;
  bool loaded = false;
  GObjectPtr<SoupSession> session;
  // Shared by every fetch; the destructor cancels it to tell pending answers that the cache is
  // gone.
  GObjectPtr<GCancellable> cancellable{g_cancellable_new()};

  explicit Impl(fs::path where) : folder(std::move(where)) {}

  fs::path tile_path(const std::string& key) const { return folder / (key + ".tile"); }
  fs::path meta_path(const std::string& key) const { return folder / (key + ".meta"); }

  // The index, read from the folder once: each tile's size, its last use (the file's time) and
  // what its record says. A tile without a readable record is dropped.
  void load() {
    if (loaded) return;
    loaded = true;
    std::error_code error;
    // Errors are ignored here: an unreadable folder just leaves the index empty.
    fs::create_directories(folder, error);
    // Keys to drop are gathered first and removed after the loop, so the folder is not changed
    // while it is being iterated.
    std::vector<std::string> orphans;
    for (const auto& item : fs::directory_iterator(folder, error)) {
      const fs::path path = item.path();
      if (path.extension() != ".tile") continue;
      const std::string key = path.stem().string();
      gchar* text = nullptr;
      gsize length = 0;
      GStatBuf st{};
      // A record that cannot be read, or a tile that cannot be stat'ed, makes the pair an orphan.
      if (!g_file_get_contents(meta_path(key).c_str(), &text, &length, nullptr) || g_stat(path.c_str(), &st) != 0) {
        g_free(text);
        orphans.push_back(key);
        continue;
      }
      const std::string meta(text, length);
      g_free(text);
      // The record is "<fresh_until_ms>\n<mime>", as keep writes it; a record without the newline
      // is treated as unreadable.
      const std::size_t line = meta.find('\n');
      if (line == std::string::npos) {
        orphans.push_back(key);
        continue;
      }
      // The file's modification time stands for the last use, because touch sets it on each
      // answer, so the eviction order survives a restart. An unreadable number gives 0 from
      // g_ascii_strtoll, which makes the tile stale at once.
      Entry entry{static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtime) * 1000,
                  g_ascii_strtoll(meta.substr(0, line).c_str(), nullptr, 10), meta.substr(line + 1)};
      total += entry.size;
      index.emplace(key, std::move(entry));
    }
    for (const auto& key : orphans) remove(key);
  }

  // A key missing from the index only has its files deleted; the total is lowered only by an entry
  // actually held.
  void remove(const std::string& key) {
    std::error_code error;
    fs::remove(tile_path(key), error);
    fs::remove(meta_path(key), error);
    if (const auto found = index.find(key); found != index.end()) {
      total -= found->second.size;
      index.erase(found);
    }
  }

  void touch(const std::string& key, Entry& entry) {
    entry.used_ms = now_ms();
    // Null times set both file times to now, which keeps the disk's last-use time in step with the
    // index.
    utimensat(AT_FDCWD, tile_path(key).c_str(), nullptr, 0);
  }

  // A snapshot of the index goes to tiles_to_evict, which picks the tiles used longest ago.
  void evict(std::uint64_t bound) {
    if (total <= bound) return;
    std::vector<CachedTile> tiles;
    tiles.reserve(index.size());
    for (const auto& [key, entry] : index) tiles.push_back({key, entry.size, entry.used_ms});
    for (const auto& key : tiles_to_evict(std::move(tiles), bound)) remove(key);
  }

  void keep(const std::string& key, GBytes* body, const std::string& mime, std::int64_t fresh_until, std::uint64_t bound) {
    const gsize size = g_bytes_get_size(body);
    // A tile bigger than the whole bound is answered but never kept, since it could not fit even
    // alone.
    if (size > bound) return;
    const std::string meta = std::to_string(fresh_until) + "\n" + mime;
    // The tile first, then its record: a tile without a record is dropped at the next start.
    if (!g_file_set_contents(tile_path(key).c_str(), static_cast<const gchar*>(g_bytes_get_data(body, nullptr)),
                             static_cast<gssize>(size), nullptr) ||
        !g_file_set_contents(meta_path(key).c_str(), meta.data(), static_cast<gssize>(meta.size()), nullptr)) {
      g_warning("tile not kept in %s", folder.c_str());
      // Removing here drops whichever of the two files was written, so no half-written pair stays
      // behind.
      remove(key);
      return;
    }
    // A fetched key that is already kept replaces its entry, so the old size leaves the total
    // before the new one joins: a 10 KB entry replaced by a 12 KB one raises the total by 2 KB.
    if (const auto found = index.find(key); found != index.end()) total -= found->second.size;
    index[key] = Entry{size, now_ms(), fresh_until, mime};
    total += size;
    // The new tile carries the newest use time, so eviction takes older tiles before it.
    evict(bound);
  }

  // The kept tile as an answer; false when it cannot be read (it is dropped then).
  bool answer_from_disk(WebKitURISchemeRequest* request, const std::string& key) {
    auto found = index.find(key);
    if (found == index.end()) return false;
    gchar* data = nullptr;
    gsize length = 0;
    // A file gone or unreadable since load would leave a dead index entry, so it is removed and
    // the caller falls back to the network or an error.
    if (!g_file_get_contents(tile_path(key).c_str(), &data, &length, nullptr)) {
      remove(key);
      return false;
    }
    // Answering counts as a use, which moves the tile to the back of the eviction order.
    touch(key, found->second);
    g_autoptr(GBytes) body = g_bytes_new_take(data, length);
    // "no-cache" makes the web view ask the host for the tile each time rather than reuse its own
    // copy, so freshness is decided only here.
    finish_request(request, 200, found->second.mime, body, {{"Cache-Control", "no-cache"}});
    return true;
  }

  // The session is made on the first network fetch and reused afterwards, with a 30-second
  // timeout.
  SoupSession* soup() {
    if (!session) {
      // Two connections per server at most, as tile servers ask.
      session.reset(soup_session_new_with_options("user-agent", user_agent().c_str(), "timeout", 30u, "max-conns-per-host", 2, nullptr));
    }
    return session.get();
  }
};

namespace {

// Everything one fetch needs in its callback. It lives on the heap from serve until on_fetched
// takes it back, and it holds its own references to the request, the message and the cache's
// cancellable so they outlive serve's locals.
struct Fetch {
  TileCache::Impl* cache;
  GObjectPtr<GCancellable> cancellable;
  GObjectPtr<WebKitURISchemeRequest> request;
  GObjectPtr<SoupMessage> message;
  std::string key;
  std::uint64_t bound;
};

// A server announcing a body far bigger than a tile is not waited for.
void on_headers(SoupMessage* message, gpointer data) {
  // Only a declared Content-Length is checked here; a body sent without one is measured after
  // reading, in on_fetched.
  const goffset length = soup_message_headers_get_content_length(soup_message_get_response_headers(message));
  // Cancelling the fetch's own cancellable makes the read fail, so on_fetched gets no body and
  // falls back to the kept tile or answers 504.
  if (length > static_cast<goffset>(max_tile_bytes)) g_cancellable_cancel(static_cast<GCancellable*>(data));
}

void on_fetched(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back the Fetch released in serve, so it is freed on every return path.
  std::unique_ptr<Fetch> fetch(static_cast<Fetch*>(data));
  g_autoptr(GError) error = nullptr;
  g_autoptr(GBytes) body = soup_session_send_and_read_finish(SOUP_SESSION(source), result, &error);
  WebKitURISchemeRequest* request = fetch->request.get();
  // The cache went away with its window: the request ends with it.
  if (g_cancellable_is_cancelled(fetch->cancellable.get())) {
    g_autoptr(GError) gone = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "closed");
    webkit_uri_scheme_request_finish_error(request, gone);
    return;
  }
  TileCache::Impl& cache = *fetch->cache;
  // Status 0 means no response was read, which becomes 504 below.
  const guint status = body ? soup_message_get_status(fetch->message.get()) : 0;
  SoupMessageHeaders* headers = soup_message_get_response_headers(fetch->message.get());
  // Offline, or the server failing: the kept tile, however old.
  if (!body || status >= 500) {
    if (cache.answer_from_disk(request, fetch->key)) return;
    finish_text(request, status ? status : 504, "tile not reachable");
    return;
  }
  const char* type = soup_message_headers_get_content_type(headers, nullptr);
  const std::string mime = type ? type : "";
  // A server that answers but sends no tile gets no fallback to disk. Its own status is passed on,
  // except for a 200 whose body is not a picture or is too big, which becomes 502.
  if (status != 200 || !is_picture(mime) || g_bytes_get_size(body) > max_tile_bytes) {
    finish_text(request, status == 200 ? 502 : status, "not a tile");
    return;
  }
  const char* control = soup_message_headers_get_one(headers, "Cache-Control");
  const char* expires = soup_message_headers_get_one(headers, "Expires");
  // Missing headers are passed as empty strings, which tile_freshness reads as stale at once.
  const TileFreshness freshness = tile_freshness(control ? control : "", expires ? expires : "", now_ms());
  // The page is answered before the tile is written, so writing to disk does not delay it.
  finish_request(request, 200, mime, body, {{"Cache-Control", "no-cache"}});
  if (freshness.keep) cache.keep(fetch->key, body, mime, freshness.fresh_until_ms, fetch->bound);
}

}  // namespace

TileCache::TileCache(std::filesystem::path folder) : impl_(std::make_unique<Impl>(std::move(folder))) {}

// Pending on_fetched callbacks see this cancellable cancelled and end their requests with an error
// without touching the freed Impl.
TileCache::~TileCache() { g_cancellable_cancel(impl_->cancellable.get()); }

void TileCache::serve(WebKitURISchemeRequest* request, const std::string& url, std::uint64_t bound) {
  Impl& cache = *impl_;
  cache.load();
  const std::string key = key_of(url);
  // Only a fresh tile is answered straight from disk. A stale or absent one goes to the network,
  // and so does a fresh one that fails to read.
  if (const auto found = cache.index.find(key); found != cache.index.end() && found->second.fresh_until_ms > now_ms()) {
    if (cache.answer_from_disk(request, key)) return;
  }
  GObjectPtr<SoupMessage> message(soup_message_new("GET", url.c_str()));
  // soup_message_new gives null for an address it cannot parse.
  if (!message) {
    finish_text(request, 400, "not a tile address");
    return;
  }
  // Its own cancellable, for a body too big; the cache's tells the answer that the cache is gone.
  GObjectPtr<GCancellable> cancel(g_cancellable_new());
  // The handler holds its own reference to the cancellable, which the destroy notify releases when
  // the handler goes away with the message.
  g_signal_connect_data(message.get(), "got-headers", G_CALLBACK(on_headers), g_object_ref(cancel.get()),
                        [](gpointer c, GClosure*) { g_object_unref(c); }, GConnectFlags{});
  auto fetch = std::make_unique<Fetch>(Fetch{&cache, GObjectPtr<GCancellable>(G_CANCELLABLE(g_object_ref(cache.cancellable.get()))),
                                             GObjectPtr<WebKitURISchemeRequest>(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))),
                                             GObjectPtr<SoupMessage>(SOUP_MESSAGE(g_object_ref(message.get()))), key, bound});
  // Ownership of the Fetch passes to on_fetched through the user data.
  soup_session_send_and_read_async(cache.soup(), message.get(), G_PRIORITY_DEFAULT, cancel.get(), &on_fetched, fetch.release());
  // The bound comes with each call and may be lower than the one the tiles were kept under, so the
  // cache is also trimmed here and not only when a tile is kept.
  if (cache.total > bound) cache.evict(bound);
}

}  // namespace roamlet
