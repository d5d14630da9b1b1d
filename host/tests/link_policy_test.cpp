#include "link_policy.hpp"

#include <gtest/gtest.h>

#include <string>

namespace roamlet {
namespace {

struct Case {
  std::string_view uri;
  bool new_window;
  bool gesture;
  LinkVerdict verdict;
};

TEST(LinkPolicy, TheWindowStaysOnTheApp) {
  using enum LinkVerdict;
  const Case cases[] = {
      {"roamlet://app/", false, false, Follow},
      {"roamlet://app", false, false, Follow},
      {"roamlet://app/#join=abc", false, true, Follow},
      {"roamlet://app?x=1", false, false, Follow},
      {"blob:roamlet://app/5f0c", false, true, Follow},  // the page's own downloads
      {"about:blank", false, false, Follow},
      {"roamlet://app.evil.example/", false, true, Refuse},
      {"roamlet://other/", false, true, Refuse},
      // A clicked web link goes to the desktop's browser; one the page follows by itself goes nowhere.
      {"https://www.openstreetmap.org/copyright", false, true, OpenInBrowser},
      {"https://www.openstreetmap.org/copyright", true, true, OpenInBrowser},
      {"http://example.org/", false, true, OpenInBrowser},
      {"https://example.org/", false, false, Refuse},
      {"https://example.org/", true, false, Refuse},
      // No second window, even for the app's own pages; other schemes are refused.
      {"roamlet://app/", true, true, Refuse},
      {"file:///etc/passwd", false, true, Refuse},
      {"javascript:alert(1)", false, true, Refuse},
      {"mailto:a@b.c", false, true, Refuse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.uri));
    EXPECT_EQ(judge_navigation(c.uri, "roamlet://app", c.new_window, c.gesture), c.verdict);
  }
}

TEST(LinkPolicy, DevelopmentServerIsTheAppOriginInDevelopment) {
  EXPECT_EQ(judge_navigation("http://127.0.0.1:5173/", "http://127.0.0.1:5173", false, false), LinkVerdict::Follow);
  EXPECT_EQ(judge_navigation("http://127.0.0.1:5173/", "http://127.0.0.1:5173", false, true), LinkVerdict::Follow);
  EXPECT_EQ(judge_navigation("http://127.0.0.1:51730/", "http://127.0.0.1:5173", false, false), LinkVerdict::Refuse);
}

}  // namespace
}  // namespace roamlet
