// A native WebRTC peer connection carrying one data channel, built on GStreamer's webrtcbin.
//
// The web view this host embeds was built without WebRTC, so the page's RTCPeerConnection is
// provided by this folder (a page-side shim talking to the host). The whole folder goes away
// once the web view brings its own WebRTC.
//
// Threads: every method is called on the thread that runs `context`, and every event is
// delivered there, in the order GStreamer raised it; webrtcbin's own threads never reach the
// caller. Destroying the object from inside one of its events is allowed; `context` must outlive
// the object. Destroying it closes a channel that has been open first and waits up to 0.3 s for
// that close to leave, so that the other side sees `close` at once; `retire` does the same
// without waiting.
#pragma once

#include <glib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ice_servers.hpp"

namespace roamlet::webrtc {

struct Description {
  std::string type;  // "offer" or "answer"
  std::string sdp;
};

struct Candidate {
  std::string candidate;  // "candidate:…"; empty at the end of gathering
  std::string sdp_mid;
  unsigned sdp_mline_index = 0;
};

// Failures carry the text a browser would give, and the DOMException name (or "TypeError").
class PeerError : public std::runtime_error {
 public:
  PeerError(std::string kind, const std::string& message) : std::runtime_error(message), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

struct PeerOptions {
  std::vector<IceServer> ice_servers;
  // Addresses to gather host candidates on; empty means every interface.
  std::vector<std::string> local_addresses;
};

struct PeerEvents {
  std::function<void(const Candidate&)> ice_candidate;
  std::function<void(const std::string& state)> gathering_state;  // "new", "gathering", "complete"
  std::function<void()> data_channel;                             // the other side's channel arrived
  std::function<void()> open;
  std::function<void()> close;
  std::function<void(std::string text)> message;
  std::function<void()> buffered_amount_low;
};

// Outcome of an asynchronous step: the error is empty on success.
struct Outcome {
  std::string error;
  bool ok() const { return error.empty(); }
};

// Loads GStreamer and the plugins a connection needs, once per process; any thread. The first
// load can take seconds (GStreamer scans its plugins when its cache is new), so the host starts it
// on a thread of its own once its page has loaded, rather than in the first connection on the
// main thread.
void load_gstreamer();

// load_gstreamer on the calling thread at the lowest CPU priority, for a thread of its own started
// during the page's start-up; a PeerConnection made meanwhile raises the priority back if it may.
void load_gstreamer_in_background();

class PeerConnection {
 public:
  // Throws IceConfigError for a bad server list, PeerError when GStreamer lacks webrtcbin.
  PeerConnection(GMainContext* context, const PeerOptions& options, PeerEvents events);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // The one channel, ordered and reliable, made by the offering side before its offer.
  void create_data_channel(const std::string& label);

  void create_offer(std::function<void(Outcome, Description)> done);
  void create_answer(std::function<void(Outcome, Description)> done);
  void set_local_description(const Description& description, std::function<void(Outcome)> done);
  void set_remote_description(const Description& description, std::function<void(Outcome)> done);
  // Throws PeerError for a candidate that cannot be read.
  void add_ice_candidate(const Candidate& candidate);

  // With the candidates gathered so far.
  std::optional<Description> local_description() const;
  std::optional<Description> remote_description() const;
  std::string gathering_state() const;

  bool has_channel() const;
  std::string label() const;
  std::string ready_state() const;  // "connecting", "open", "closing", "closed"
  std::uint64_t buffered_amount() const;
  void set_buffered_amount_low_threshold(std::uint64_t bytes);
  std::uint64_t max_message_size() const;  // what the other side accepts
  // Throws PeerError: "InvalidStateError" unless open, "TypeError" above max_message_size().
  void send(const std::string& text);
  // Closes the channel and the connection; `close` follows for an open channel.
  void close();

  // Ends a connection without making the caller's thread wait on the network: the channel is
  // closed, and the object lives on, raising no events and answering no pending step, until that
  // close has left or `grace` has passed. One whose channel never opened goes at once. For a page
  // that goes away while the program goes on; plain destruction, which waits briefly itself, suits
  // the program's end. `gone` runs on the context's thread once the object is destroyed (within
  // this call, or later from the context), also when the context itself is destroyed first.
  static void retire(std::unique_ptr<PeerConnection> peer, std::chrono::milliseconds grace = std::chrono::seconds(2),
                     std::function<void()> gone = {});

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace roamlet::webrtc
