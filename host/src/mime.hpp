// The MIME type an asset is served with.
#pragma once

#include <span>
#include <string_view>

namespace roamlet {

// From the content's leading bytes where they identify it (PNG, WebAssembly), else from the key's
// extension, else "text/html".
std::string_view mime_type(std::string_view key, std::span<const unsigned char> content);

}  // namespace roamlet
