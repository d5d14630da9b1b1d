#include "render_node.hpp"

#include <system_error>

namespace roamlet {

bool has_render_node(const std::filesystem::path& dri) {
  std::error_code error;  // a missing or unreadable folder means no GPU, not a failure
  for (const auto& item : std::filesystem::directory_iterator(dri, error))
    if (item.path().filename().string().starts_with("renderD")) return true;
  return false;
}

}  // namespace roamlet
