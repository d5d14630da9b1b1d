// Lets WebKitWebDriver drive the main window (only with --automation or ROAMLET_AUTOMATION=1).
#pragma once

#include <webkit2/webkit2.h>

namespace roamlet {

// `view` must have been made with "is-controlled-by-automation" set, and must outlive `context`'s sessions.
void allow_automation(WebKitWebContext* context, WebKitWebView* view);

}  // namespace roamlet
