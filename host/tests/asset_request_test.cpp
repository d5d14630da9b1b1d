#include "asset_request.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace roamlet {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytes(std::string_view text) { return {text.begin(), text.end()}; }

Bytes brotli(const Bytes& input) {
  std::size_t size = BrotliEncoderMaxCompressedSize(input.size()) + 16;
  Bytes out(size);
  EXPECT_TRUE(BrotliEncoderCompress(11, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(), input.data(),
                                    &size, out.data()));
  out.resize(size);
  return out;
}

const Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
const Bytes wasm = {0x00, 'a', 's', 'm', 0x01, 0x00, 0x00, 0x00};

// A small table built the way the generator builds the real one: compressed, sorted by key.
class Fixture {
 public:
  void add(std::string key, const Bytes& content) {
    keys_.push_back(std::move(key));
    packed_.push_back(brotli(content));
    entries_.push_back({keys_.back(), packed_.back().data(), packed_.back().size(), content.size()});
    std::sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  }
  std::span<const AssetEntry> table() const { return entries_; }

 private:
  std::deque<std::string> keys_;  // deque: entries point into these, so they must not move
  std::deque<Bytes> packed_;
  std::vector<AssetEntry> entries_;
};

Fixture site() {
  Fixture f;
  f.add("/index.html", bytes("<!doctype html><title>app</title>"));
  f.add("/about.html", bytes("<p>about</p>"));
  f.add("/docs/index.html", bytes("<p>docs</p>"));
  f.add("/assets/index-AbC_1.js", bytes("export const x = 1;"));
  f.add("/assets/index-Zz9.css", bytes("body{margin:0}"));
  f.add("/assets/e2e_core_impl-DUG3.wasm", wasm);
  f.add("/assets/core", wasm);  // no extension: the bytes alone say WebAssembly
  f.add("/icon-192.png", png);
  f.add("/assets/marker.bin", png);
  f.add("/manifest.json", bytes("{}"));
  f.add("/sw.js", bytes("self.addEventListener('fetch', () => {});"));
  f.add("/a b.txt", bytes("spaced"));
  f.add("/50%.txt", bytes("percent"));
  f.add("/assets/font.woff2", bytes("wOF2...."));
  f.add("/assets/font.woff", bytes("wOFF...."));
  f.add("/assets/sprite.svg", bytes("<svg/>"));
  f.add("/favicon.ico", bytes("\0\0\1\0"));
  f.add("/notes.unknown", bytes("plain"));
  return f;
}

struct Case {
  std::string_view path;
  std::string_view key;
  std::string_view mime;
};

TEST(AssetRequest, PathsResolveToKeysAndTypes) {
  const Fixture f = site();
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/assets/index-AbC_1.js", "/assets/index-AbC_1.js", "text/javascript"},
      {"/assets/index-AbC_1.js/", "/assets/index-AbC_1.js", "text/javascript"},  // one trailing slash dropped
      {"/sw.js", "/sw.js", "text/javascript"},
      {"/assets/index-Zz9.css", "/assets/index-Zz9.css", "text/css"},
      {"/manifest.json", "/manifest.json", "application/json"},
      {"/assets/e2e_core_impl-DUG3.wasm", "/assets/e2e_core_impl-DUG3.wasm", "application/wasm"},
      {"/assets/core", "/assets/core", "application/wasm"},
      {"/icon-192.png", "/icon-192.png", "image/png"},
      {"/assets/marker.bin", "/assets/marker.bin", "image/png"},
      {"/assets/font.woff2", "/assets/font.woff2", "font/woff2"},
      {"/assets/font.woff", "/assets/font.woff", "font/woff"},
      {"/assets/sprite.svg", "/assets/sprite.svg", "image/svg+xml"},
      {"/favicon.ico", "/favicon.ico", "image/vnd.microsoft.icon"},
      {"/notes.unknown", "/notes.unknown", "text/html"},
      // Percent-escapes are decoded; a '%' without two hex digits stays as it is.
      {"/a%20b.txt", "/a b.txt", "text/plain"},
      {"/%61ssets/index-AbC_1.%6As", "/assets/index-AbC_1.js", "text/javascript"},
      {"/50%25.txt", "/50%.txt", "text/plain"},
      {"/50%.txt", "/50%.txt", "text/plain"},
      // The fallback chain: path.html, path/index.html, then the application page.
      {"/about", "/about.html", "text/html"},
      {"/about/", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/no/such/page", "/index.html", "text/html"},
      {"/no/such/page/", "/index.html", "text/html"},
      {"/assets/", "/index.html", "text/html"},
      {"//", "/index.html", "text/html"},
      {"/index.html%00.js", "/index.html", "text/html"},
      {"/ABOUT", "/index.html", "text/html"},  // keys are exact, case included
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    const auto served = serve_request(f.table(), c.path);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(served->mime, c.mime);
  }
}

TEST(AssetRequest, ServesTheOriginalBytes) {
  const Fixture f = site();
  const auto served = serve_request(f.table(), "/assets/e2e_core_impl-DUG3.wasm");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->body, wasm);
}

TEST(AssetRequest, RequestKeyNormalisesThePath) {
  EXPECT_EQ(request_key(""), "/index.html");
  EXPECT_EQ(request_key("/"), "/index.html");
  EXPECT_EQ(request_key("/a/"), "/a");
  EXPECT_EQ(request_key("/a//"), "/a/");  // only one slash is dropped
  EXPECT_EQ(request_key("/%2F"), "//");   // dropped before decoding, so an escaped slash stays
  EXPECT_EQ(request_key("sw.js"), "/sw.js");
}

TEST(AssetRequest, BrokenCompressedBytesFailTheRequest) {
  const Bytes garbage = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x11};
  const Bytes good = brotli(bytes("<html></html>"));
  const AssetEntry corrupt[] = {{"/index.html", garbage.data(), garbage.size(), 13}};
  EXPECT_FALSE(serve_request(corrupt, "/").has_value());
  // Bytes that decompress, but not to the recorded size, are just as broken.
  const AssetEntry too_short[] = {{"/index.html", good.data(), good.size(), 12}};
  const AssetEntry too_long[] = {{"/index.html", good.data(), good.size(), 14}};
  EXPECT_FALSE(serve_request(too_short, "/").has_value());
  EXPECT_FALSE(serve_request(too_long, "/").has_value());
  const AssetEntry truncated[] = {{"/index.html", good.data(), good.size() - 1, 13}};
  EXPECT_FALSE(serve_request(truncated, "/").has_value());
}

TEST(AssetRequest, NothingIsServedWithoutAnApplicationPage) {
  Fixture f;
  f.add("/sw.js", bytes("x"));
  EXPECT_EQ(resolve_request(f.table(), "/elsewhere"), nullptr);
  EXPECT_NE(resolve_request(f.table(), "/sw.js"), nullptr);
}

// The cache answers as serve_request does, makes each entry's answer once for every path that
// reaches it, and agrees with a thread preparing every entry at the same time.
TEST(AssetCache, AnswersOncePerEntryWhilePreparedElsewhere) {
  const Fixture f = site();
  const std::string_view paths[] = {"/about", "/about.html", "/about/", "/", "/no/such/page", "/index.html",
                                    "/assets/e2e_core_impl-DUG3.wasm", "/a%20b.txt", "/sw.js"};
  for (int round = 0; round < 20; ++round) {
    AssetCache cache(f.table());
    std::vector<std::shared_ptr<const ServedAsset>> answers;
    {
      const std::jthread prepare([&](std::stop_token stop) { cache.prepare_all(stop); });
      for (const std::string_view path : paths) answers.push_back(cache.serve(path));
    }
    for (std::size_t i = 0; i < std::size(paths); ++i) {
      SCOPED_TRACE(std::string(paths[i]));
      const auto expected = serve_request(f.table(), paths[i]);
      ASSERT_TRUE(answers[i] && expected);
      EXPECT_EQ(answers[i]->key, expected->key);
      EXPECT_EQ(answers[i]->mime, expected->mime);
      EXPECT_EQ(answers[i]->body, expected->body);
      EXPECT_EQ(answers[i], cache.serve(expected->key));  // the same answer, not a new one
    }
  }
}

TEST(AssetCache, BrokenOrMissingEntriesHaveNoAnswer) {
  const Bytes garbage = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x11};
  const Bytes good = brotli(bytes("x"));
  const AssetEntry broken[] = {{"/index.html", garbage.data(), garbage.size(), 13}, {"/sw.js", good.data(), good.size(), 1}};
  AssetCache cache(broken);
  cache.prepare_all({});
  EXPECT_EQ(cache.serve("/"), nullptr);
  EXPECT_EQ(cache.serve("/elsewhere"), nullptr);  // falls back to the broken page
  ASSERT_NE(cache.serve("/sw.js"), nullptr);
  EXPECT_EQ(cache.serve("/sw.js")->body, bytes("x"));
  const AssetEntry no_page[] = {{"/sw.js", good.data(), good.size(), 1}};
  EXPECT_EQ(AssetCache(no_page).serve("/elsewhere"), nullptr);
}

// The table generated from web/dist: sorted for the binary search, and every entry intact.
TEST(EmbeddedAssets, EveryEntryIsSortedAndDecompresses) {
  const auto table = embedded_assets();
  ASSERT_FALSE(table.empty());
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.key < b.key; }));
  EXPECT_EQ(std::adjacent_find(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.key == b.key; }),
            table.end());
  for (const AssetEntry& entry : table) {
    SCOPED_TRACE(std::string(entry.key));
    EXPECT_EQ(entry.key.front(), '/');
    const auto served = serve_request(table, entry.key);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, entry.key);
    EXPECT_EQ(served->body.size(), entry.original_size);
  }
  const auto page = serve_request(table, "/");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->key, "/index.html");
  EXPECT_EQ(page->mime, "text/html");
}

TEST(EmbeddedAssets, ThePagesScriptsAndCoreModuleHaveTheirTypes) {
  const std::pair<std::string_view, std::string_view> expected[] = {
      {".js", "text/javascript"}, {".wasm", "application/wasm"}, {".png", "image/png"}, {".json", "application/json"}};
  for (const AssetEntry& entry : embedded_assets()) {
    const auto served = serve_request(embedded_assets(), entry.key);
    ASSERT_TRUE(served.has_value());
    for (const auto& [suffix, mime] : expected) {
      if (entry.key.ends_with(suffix)) {
        EXPECT_EQ(served->mime, mime) << entry.key;
      }
    }
  }
}

}  // namespace
}  // namespace roamlet
