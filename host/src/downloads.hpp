// Downloads the page starts go to the user's download folder, never over an existing file.
#pragma once

#include <webkit2/webkit2.h>

namespace roamlet {

void handle_downloads(WebKitWebContext* context);

}  // namespace roamlet
