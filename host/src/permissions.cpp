/*
 * Grants only requests for the camera alone and denies every other permission request the web view
 * raises.
 */
#include "permissions.hpp"

namespace roamlet {
namespace {

// A request that also asks for the microphone or the screen is refused, even though the camera is
// part of it.
bool camera_only(WebKitPermissionRequest* request) {
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return false;
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  return webkit_user_media_permission_is_for_video_device(media) &&
         !webkit_user_media_permission_is_for_audio_device(media) &&
         !webkit_user_media_permission_is_for_display_device(media);
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  if (camera_only(request))
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  // TRUE marks the request as handled, so WebKit's default handling does not run.
  return TRUE;
}

}  // namespace

void handle_permission_requests(WebKitWebView* view) {
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
}

}  // namespace roamlet
