// The JSON the host hands to the page: always well-formed, whatever bytes a peer sent.
#include <gtest/gtest.h>

#include <string>

#include "webrtc/json_text.hpp"

namespace roamlet::webrtc {
namespace {

TEST(JsonText, QuotesEveryTextSafely) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"a\nb\r\tc", R"("a\nb\r\tc")"},
      {"bell\x07\x1f\x7f", R"("bell\u0007\u001f\u007f")"},
      // No text from a page or a peer carries NUL; one is replaced rather than cut the text short.
      {std::string("nul\0end", 7), "\"nul\xef\xbf\xbd" "end\""},
      {"</script>", R"("</script>")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      // Line and paragraph separators end a line in older JavaScript.
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", R"("a\u2028b\u2029")"},
      // Invalid UTF-8 becomes U+FFFD and never swallows the closing quote.
      {"bad\xff\xc3", "\"bad\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_quote(c.in), c.out) << c.in;
}

TEST(JsonText, BuildsObjectsInOrderAndNestsEncodedValues) {
  const std::string inner = JsonObject().text("type", "offer").text("sdp", "v=0\r\n").str();
  EXPECT_EQ(JsonObject().text("ev", "open").number("pc", std::int64_t{-3}).number("size", std::uint64_t{262144})
                .boolean("ok", true).raw("local", inner).str(),
            R"({"ev":"open","pc":-3,"size":262144,"ok":true,"local":{"type":"offer","sdp":"v=0\r\n"}})");
  EXPECT_EQ(JsonObject().str(), "{}");
  // Twice quoted, as the host passes it to the page: a string literal holding the object's text.
  EXPECT_EQ(json_quote(JsonObject().text("t", "x\"y").str()), R"("{\"t\":\"x\\\"y\"}")");
}

}  // namespace
}  // namespace roamlet::webrtc
