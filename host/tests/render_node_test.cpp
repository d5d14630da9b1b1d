#include "render_node.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A throw-away stand-in for /dev/dri holding empty files of the given names.
struct FakeDri {
  fs::path path = fs::temp_directory_path() / ("roamlet-dri-" + std::to_string(::getpid()));
  explicit FakeDri(const std::vector<std::string>& names) {
    fs::remove_all(path);
    fs::create_directories(path);
    for (const std::string& name : names) std::ofstream(path / name).put('\0');
  }
  ~FakeDri() { fs::remove_all(path); }
};

}  // namespace

TEST(RenderNode, OnlyARenderNodeCounts) {
  struct Case {
    std::vector<std::string> names;
    bool expected;
  };
  // card* nodes are display controllers: a virtual display has one with no GPU behind it.
  for (const Case& c : {Case{{}, false}, Case{{"card0", "by-path"}, false}, Case{{"card0", "renderD128"}, true},
                        Case{{"renderD129"}, true}}) {
    const FakeDri dri(c.names);
    EXPECT_EQ(roamlet::has_render_node(dri.path), c.expected) << testing::PrintToString(c.names);
  }
  EXPECT_FALSE(roamlet::has_render_node("/nonexistent/roamlet/dri"));
}
