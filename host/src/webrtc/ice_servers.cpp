#include "ice_servers.hpp"

#include <cctype>

namespace roamlet::webrtc {
namespace {

// User names and credentials go into the URI's user part, so everything but unreserved
// characters is escaped there.
std::string escape_userinfo(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

struct Parsed {
  std::string scheme;     // stun, stuns, turn, turns
  std::string host_port;  // host (bracketed for IPv6) and port, the port filled in when absent
  std::string transport;  // "udp", "tcp" or empty
};

[[noreturn]] void malformed(std::string_view url) {
  throw IceConfigError("SyntaxError", "Failed to construct 'RTCPeerConnection': '" + std::string(url) +
                                          "' is not a valid URL.");
}

bool valid_port(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  for (const char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  const int value = std::stoi(std::string(port));
  return value > 0 && value < 65536;
}

Parsed parse(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) malformed(url);
  Parsed p;
  for (const char c : url.substr(0, colon)) p.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (p.scheme != "stun" && p.scheme != "stuns" && p.scheme != "turn" && p.scheme != "turns") malformed(url);

  std::string_view rest = url.substr(colon + 1);
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    const std::string_view query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    if (p.scheme.starts_with("stun")) malformed(url);  // STUN URLs carry no query
    if (query == "transport=udp") p.transport = "udp";
    else if (query == "transport=tcp") p.transport = "tcp";
    else malformed(url);
  }
  std::string_view host = rest;
  std::string_view port;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos || close == 1) malformed(url);
    host = rest.substr(0, close + 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) malformed(url);
      port = after.substr(1);
      if (!valid_port(port)) malformed(url);
    }
  } else if (const auto c = rest.rfind(':'); c != std::string_view::npos) {
    host = rest.substr(0, c);
    port = rest.substr(c + 1);
    if (!valid_port(port)) malformed(url);
  }
  if (host.empty() || host.find_first_of("/@ ") != std::string_view::npos) malformed(url);
  const bool secure = p.scheme.back() == 's';
  p.host_port = std::string(host) + ":" + (port.empty() ? (secure ? "5349" : "3478") : std::string(port));
  return p;
}

}  // namespace

IceUris ice_uris(const std::vector<IceServer>& servers) {
  IceUris uris;
  for (const IceServer& server : servers) {
    for (const std::string& url : server.urls) {
      const Parsed p = parse(url);
      if (p.scheme == "stun" || p.scheme == "stuns") {
        // webrtcbin speaks plain STUN only; a secure STUN URL is accepted and left unused.
        if (p.scheme == "stun" && !uris.stun) uris.stun = "stun://" + p.host_port;
        continue;
      }
      if (server.username.empty() || server.credential.empty())
        throw IceConfigError("InvalidAccessError",
                             "Failed to construct 'RTCPeerConnection': Both username and credential are required "
                             "when the URL scheme is \"turn\" or \"turns\".");
      std::string uri = p.scheme + "://" + escape_userinfo(server.username) + ":" +
                        escape_userinfo(server.credential) + "@" + p.host_port;
      if (!p.transport.empty()) uri += "?transport=" + p.transport;
      uris.turn.push_back(std::move(uri));
    }
  }
  return uris;
}

}  // namespace roamlet::webrtc
