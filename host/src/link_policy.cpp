#include "link_policy.hpp"

namespace roamlet {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The origin itself, or a path, query or fragment under it (so "roamlet://app.evil" does not pass).
bool same_origin(std::string_view uri, std::string_view origin) {
  if (!starts_with(uri, origin)) return false;
  return uri.size() == origin.size() || uri[origin.size()] == '/' || uri[origin.size()] == '?' ||
         uri[origin.size()] == '#';
}

// Blob and data addresses carry the page's own downloads and previews; about:blank its empty frames.
bool page_local(std::string_view uri) {
  return starts_with(uri, "blob:") || starts_with(uri, "data:") || starts_with(uri, "about:");
}

bool web_link(std::string_view uri) { return starts_with(uri, "https://") || starts_with(uri, "http://"); }

}  // namespace

LinkVerdict judge_navigation(std::string_view uri, std::string_view app_origin, bool new_window, bool user_gesture) {
  if (!new_window && (same_origin(uri, app_origin) || page_local(uri))) return LinkVerdict::Follow;
  if (user_gesture && web_link(uri) && !same_origin(uri, app_origin)) return LinkVerdict::OpenInBrowser;
  return LinkVerdict::Refuse;
}

}  // namespace roamlet
