#include "offline/tile_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace roamlet {
namespace {

TEST(TileRules, OnlyWebAddressesAreFetched) {
  const std::pair<std::string, bool> cases[] = {
      {"https://a.tile.openstreetmap.org/3/4/2.png", true},
      {"http://127.0.0.1:8080/tiles/1/0/0.png", true},
      {"file:///etc/passwd", false},
      {"roamlet://app/_host/tile", false},
      {"https://", false},
      {"https:///path", false},
      {"https://host/a b.png", false},
      {"https://host/a\n.png", false},
      {"https://host/" + std::string(2100, 'a'), false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(is_tile_address(url), ok) << url;
}

TEST(TileRules, TheCacheBoundComesFromThePageWithinLimits) {
  const std::pair<std::string_view, std::uint64_t> cases[] = {
      {"", default_tile_cache_bytes},
      {"abc", default_tile_cache_bytes},
      {"-5", default_tile_cache_bytes},
      {"1024", default_tile_cache_bytes},  // below 1 MiB
      {"1048576", 1048576},
      {"52428800", 52428800},
      {"99999999999999999999999", default_tile_cache_bytes},
      {"10737418241", default_tile_cache_bytes},  // past 10 GiB
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(tile_cache_bound(text), bytes) << text;
}

TEST(TileRules, FreshnessFollowsTheServersCacheLifetime) {
  const std::int64_t now = 1'700'000'000'000;
  struct Case {
    std::string_view control, expires;
    bool keep;
    std::int64_t until;
  };
  const Case cases[] = {
      {"max-age=600", "", true, now + 600'000},
      {"public, MAX-AGE=86400, stale-while-revalidate=60", "", true, now + 86'400'000},
      {"max-age=600", "Sun, 06 Nov 1994 08:49:37 GMT", true, now + 600'000},  // max-age wins
      {"", "Tue, 14 Nov 2023 22:13:20 GMT", true, now},                         // that is `now`
      {"", "Wed, 15 Nov 2023 22:13:20 GMT", true, now + 86'400'000},
      {"", "Sun, 06 Nov 1994 08:49:37 GMT", true, now},  // past
      {"", "not a date", true, now},
      {"", "", true, now},
      {"no-cache, max-age=600", "", true, now},
      {"no-store", "", false, now},
      {"private, no-store, max-age=600", "", false, now},
      {"max-age=abc", "", true, now},
      {"max-age=99999999999", "", true, now + 365ll * 86400 * 1000},
  };
  for (const Case& c : cases) {
    const TileFreshness got = tile_freshness(c.control, c.expires, now);
    EXPECT_EQ(got.keep, c.keep) << c.control << " | " << c.expires;
    EXPECT_EQ(got.fresh_until_ms, c.until) << c.control << " | " << c.expires;
  }
}

TEST(TileRules, HttpDates) {
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), std::optional<std::int64_t>(784111777000));
  EXPECT_EQ(parse_http_date("Thu, 01 Jan 1970 00:00:00 GMT"), std::optional<std::int64_t>(0));
  for (const std::string_view bad : {"Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 06 Foo 1994 08:49:37 GMT",
                                     "Sun, 06 Nov 1994 25:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", ""}) {
    EXPECT_EQ(parse_http_date(bad), std::nullopt) << bad;
  }
}

TEST(TileRules, ALeastRecentlyUsedTileLeavesFirstUntilTheRestFits) {
  const std::vector<CachedTile> tiles = {{"a", 40, 3}, {"b", 30, 1}, {"c", 20, 2}, {"d", 10, 4}};
  EXPECT_EQ(tiles_to_evict(tiles, 100), std::vector<std::string>{});
  EXPECT_EQ(tiles_to_evict(tiles, 99), (std::vector<std::string>{"b"}));
  EXPECT_EQ(tiles_to_evict(tiles, 50), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(tiles_to_evict(tiles, 0), (std::vector<std::string>{"b", "c", "a", "d"}));
  EXPECT_EQ(tiles_to_evict({}, 0), std::vector<std::string>{});
}

TEST(TileRules, ByteRanges) {
  struct Case {
    std::string_view header;
    std::uint64_t size;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
  };
  using R = std::pair<std::uint64_t, std::uint64_t>;
  const Case cases[] = {
      {"", 100, R{0, 100}},
      {"bytes=0-9", 100, R{0, 10}},
      {"bytes=90-200", 100, R{90, 10}},  // clipped at the end
      {"bytes=50-", 100, R{50, 50}},
      {"bytes=-30", 100, R{70, 30}},
      {"bytes=-300", 100, R{0, 100}},
      {"bytes=99-99", 100, R{99, 1}},
      {"bytes=100-", 100, std::nullopt},
      {"bytes=10-5", 100, std::nullopt},
      {"bytes=0-1,5-6", 100, std::nullopt},
      {"bytes=-0", 100, std::nullopt},
      {"bytes=a-b", 100, std::nullopt},
      {"items=0-9", 100, std::nullopt},
      {"bytes=0-", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = byte_range(c.header, c.size);
    ASSERT_EQ(got.has_value(), c.range.has_value()) << c.header;
    if (got) {
      EXPECT_EQ(R(got->first, got->length), *c.range) << c.header;
    }
  }
}

TEST(TileRules, PackNamesCannotLeaveTheirFolder) {
  for (const std::string_view ok : {"0b9c3f1e-7a6d-4a51-9c1e-2f8a7d6b5c4e", "a", "pack-1"}) EXPECT_TRUE(is_pack_id(ok)) << ok;
  for (const std::string_view bad : std::initializer_list<std::string_view>{"", "../x", "a/b", "A", "a.pmtiles", "a b", std::string_view("a\0b", 3)}) EXPECT_FALSE(is_pack_id(bad)) << bad;
  EXPECT_FALSE(is_pack_id(std::string(65, 'a')));
}

}  // namespace
}  // namespace roamlet
