// ICE servers as a page configures them (STUN and TURN URLs, with a user and credential for TURN),
// turned into the server URIs webrtcbin takes.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace roamlet::webrtc {

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

// A configuration the page should not have been able to build: `kind` is the DOMException name
// a browser throws for it ("SyntaxError" for a malformed URL, "InvalidAccessError" for TURN
// without credentials).
class IceConfigError : public std::runtime_error {
 public:
  IceConfigError(std::string kind, const std::string& message) : std::runtime_error(message), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

struct IceUris {
  std::optional<std::string> stun;  // webrtcbin holds one STUN server: the first one given
  std::vector<std::string> turn;    // "turn://user:credential@host:port?transport=udp", every one kept
};

// Throws IceConfigError.
IceUris ice_uris(const std::vector<IceServer>& servers);

}  // namespace roamlet::webrtc
