#include "download_name.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace roamlet {
namespace {

TEST(DownloadName, SuggestedNamesAreMadeSafe) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Trip to Rome.txt", "Trip to Rome.txt"},
      {"Карта.txt", "Карта.txt"},
      {"../../.bashrc", "bashrc"},
      {"/etc/passwd", "passwd"},
      {"C:\\Users\\me\\map.txt", "map.txt"},
      {"..", "download"},
      {"...txt", "txt"},
      {"", "download"},
      {"folder/", "download"},
      {"  . name.txt  ", "name.txt"},
      {"tab\there\n.txt", "tabhere.txt"},
  };
  for (const auto& [suggested, expected] : cases) EXPECT_EQ(sanitize_download_name(suggested), expected) << suggested;
}

TEST(DownloadName, ExistingFilesAreNeverReused) {
  const std::set<std::string> present = {"map.txt", "map (1).txt", "notes", "archive.tar.gz"};
  const auto taken = [&](const std::string& name) { return present.count(name) > 0; };
  EXPECT_EQ(unused_download_name("fresh.txt", taken), "fresh.txt");
  EXPECT_EQ(unused_download_name("map.txt", taken), "map (2).txt");
  EXPECT_EQ(unused_download_name("notes", taken), "notes (1)");
  EXPECT_EQ(unused_download_name("archive.tar.gz", taken), "archive.tar (1).gz");
}

}  // namespace
}  // namespace roamlet
