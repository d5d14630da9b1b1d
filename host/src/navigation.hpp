// Keeps the window on the app: no new windows, web links open in the desktop's browser.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace roamlet {

// `page_origin` must outlive `view`.
void guard_navigation(WebKitWebView* view, const std::string& page_origin);

}  // namespace roamlet
