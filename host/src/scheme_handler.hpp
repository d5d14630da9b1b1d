// Answers the web view's requests under the app's own scheme: the app's files from the asset table,
// and the host's offline maps.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "asset_request.hpp"

namespace roamlet {

// Offline maps keep packs under `data_dir` and tiles under `cache_dir`.
void register_asset_scheme(WebKitWebContext* context, std::shared_ptr<AssetCache> assets, const std::string& data_dir,
                           const std::string& cache_dir);

}  // namespace roamlet
