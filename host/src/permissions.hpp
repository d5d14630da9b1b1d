// The page may use the camera (to scan QR codes); every other permission it asks for is denied.
#pragma once

#include <webkit2/webkit2.h>

namespace roamlet {

void handle_permission_requests(WebKitWebView* view);

}  // namespace roamlet
