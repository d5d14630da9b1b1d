// Where the app window may go: it stays on the app's own pages; web links the user clicks open in
// the desktop's browser; everything else is refused.
#pragma once

#include <string_view>

namespace roamlet {

enum class LinkVerdict { Follow, OpenInBrowser, Refuse };

// `app_origin` is the origin the page is served from, e.g. "roamlet://app". A new-window request is
// never followed in the app: the app has exactly one window.
LinkVerdict judge_navigation(std::string_view uri, std::string_view app_origin, bool new_window,
                             bool user_gesture);

}  // namespace roamlet
