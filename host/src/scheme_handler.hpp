// Answers the web view's requests under the app's own scheme from the asset table.
#pragma once

#include <webkit2/webkit2.h>

#include <span>

#include "asset_table.hpp"

namespace roamlet {

// `assets` must outlive `context`.
void register_asset_scheme(WebKitWebContext* context, std::span<const AssetEntry> assets);

}  // namespace roamlet
