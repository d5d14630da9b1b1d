#include "app_context.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "paths.hpp"

namespace roamlet {
namespace {

bool env_flag(const char* name) {
  const char* value = std::getenv(name);
  return value && std::string_view(value) == "1";
}

}  // namespace

Options parse_options(int argc, char** argv) {
  Options options{env_flag("ROAMLET_DEV_SERVER"), env_flag("ROAMLET_AUTOMATION")};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--dev") options.dev_server = true;
    if (arg == "--automation") options.automation = true;
  }
  return options;
}

AppContext build_app_context(const Options& options) {
  // Lets the tests reach the start-up failure path of a real run.
  if (env_flag("ROAMLET_TEST_FAIL_CONTEXT"))
    throw std::runtime_error("context creation was made to fail (ROAMLET_TEST_FAIL_CONTEXT=1)");

  AppContext context{options, WindowSettings{}, app_data_dir(), app_cache_dir(), {}, {}, embedded_assets(), {}};
  // Every unknown path falls back to the application page, so it must be there and intact.
  const AssetEntry* index = find_asset(context.assets, "/index.html");
  if (!index) throw std::runtime_error("the asset table has no /index.html");
  context.asset_cache = std::make_shared<AssetCache>(context.assets);
  if (!context.asset_cache->serve("/index.html")) throw std::runtime_error("the asset /index.html does not decompress");

  context.page_origin = options.dev_server ? std::string(dev_server_origin) : std::string(app_origin);
  context.start_uri = context.page_origin + "/";
  return context;
}

}  // namespace roamlet
