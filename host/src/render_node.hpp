// Whether the machine has a GPU the web view's compositing could use.
#pragma once

#include <filesystem>

namespace roamlet {

// True when `dri` holds a DRM render node (renderD*). Without one, Mesa composites through
// llvmpipe on the CPU.
bool has_render_node(const std::filesystem::path& dri = "/dev/dri");

}  // namespace roamlet
