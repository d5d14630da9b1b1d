// ICE server lists as the page configures them, turned into webrtcbin's server URIs.
#include <gtest/gtest.h>

#include "webrtc/ice_servers.hpp"

namespace roamlet::webrtc {
namespace {

TEST(IceServers, MapsStunAndTurnUrls) {
  const IceUris uris = ice_uris({
      {{"stun:stun.example.org:19302", "stun:second.example.org"}, "", ""},
      {{"turn:turn.example.org:3478?transport=udp", "turns:[2001:db8::1]"}, "user@x", "p:ss/w rd"},
  });
  ASSERT_TRUE(uris.stun);
  EXPECT_EQ(*uris.stun, "stun://stun.example.org:19302");  // webrtcbin keeps one STUN server
  EXPECT_EQ(uris.turn, (std::vector<std::string>{
                           "turn://user%40x:p%3Ass%2Fw%20rd@turn.example.org:3478?transport=udp",
                           "turns://user%40x:p%3Ass%2Fw%20rd@[2001:db8::1]:5349",
                       }));
  EXPECT_FALSE(ice_uris({}).stun);
}

TEST(IceServers, RejectsWhatABrowserRejects) {
  struct Case {
    IceServer server;
    const char* kind;
  };
  const Case cases[] = {
      {{{"bogus"}, "", ""}, "SyntaxError"},
      {{{"http://example.org"}, "", ""}, "SyntaxError"},
      {{{"stun:"}, "", ""}, "SyntaxError"},
      {{{"stun:host:99999"}, "", ""}, "SyntaxError"},
      {{{"stun:host?transport=udp"}, "", ""}, "SyntaxError"},
      {{{"turn:host?transport=sctp"}, "u", "c"}, "SyntaxError"},
      {{{"turn:127.0.0.1"}, "", ""}, "InvalidAccessError"},
      {{{"turns:127.0.0.1"}, "user", ""}, "InvalidAccessError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server.urls[0]);
    try {
      ice_uris({c.server});
      ADD_FAILURE() << "accepted";
    } catch (const IceConfigError& e) {
      EXPECT_EQ(e.kind(), c.kind);
    }
  }
  try {
    ice_uris({{{"bogus"}, "", ""}});
  } catch (const IceConfigError& e) {
    EXPECT_STREQ(e.what(), "Failed to construct 'RTCPeerConnection': 'bogus' is not a valid URL.");
  }
}

}  // namespace
}  // namespace roamlet::webrtc
