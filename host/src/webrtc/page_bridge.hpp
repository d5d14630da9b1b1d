// The page's side of WebRTC in this web view: injects the RTCPeerConnection shim into the
// application page and serves its requests with native peer connections (see peer_connection.hpp;
// this goes away with the rest of the folder once the web view brings its own WebRTC).
#pragma once

#include <webkit2/webkit2.h>

#include <cstddef>
#include <string>

namespace roamlet::webrtc {

// Connections a page holds at once, open or still being made (the front end keeps to the same
// number, and the shim refuses more); each costs a handful of threads and file descriptors.
inline constexpr std::size_t max_page_connections = 32;
// Closed connections still telling their peer in the background; past this, new ones fail.
inline constexpr std::size_t max_closing_connections = 32;

// Main thread only. Pages whose address is not under `page_origin`, and subframes of any page,
// get neither the shim nor an answer. The bridge lives as long as `view`; reloading or leaving
// the page, or losing its web process, closes every connection the page had.
void attach_page_bridge(WebKitWebView* view, const std::string& page_origin);

}  // namespace roamlet::webrtc
