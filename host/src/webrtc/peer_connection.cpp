#include "peer_connection.hpp"

#include <agent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>

#include "gst_ptr.hpp"

namespace roamlet::webrtc {
namespace {

// Tasks handed from GStreamer's threads to the owner's main context, run there in order.
class Mailbox {
 public:
  explicit Mailbox(GMainContext* context) : source_(g_source_new(&funcs, sizeof(GSource))) {
    g_source_set_callback(source_.get(), &Mailbox::drain, this, nullptr);
    g_source_attach(source_.get(), context);
  }

  // Any thread. Tasks posted after close() are dropped.
  void post(std::function<void()> task) {
    {
      const std::lock_guard lock(mutex_);
      if (closed_) return;
      tasks_.push_back(std::move(task));
    }
    g_source_set_ready_time(source_.get(), 0);  // wakes the owner's loop
  }

  // Owner's thread. Stops running tasks, even in the middle of a drain.
  void close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    *alive_ = false;
    tasks_.clear();
  }

 private:
  static gboolean dispatch(GSource* source, GSourceFunc callback, gpointer data) {
    g_source_set_ready_time(source, -1);
    return callback(data);
  }
  static inline GSourceFuncs funcs = {nullptr, nullptr, &Mailbox::dispatch, nullptr, nullptr, nullptr};

  static gboolean drain(gpointer data) {
    auto* self = static_cast<Mailbox*>(data);
    // A task may destroy the owner, and this mailbox with it: the token outlives both.
    const std::shared_ptr<bool> alive = self->alive_;
    while (*alive) {
      std::function<void()> task;
      {
        const std::lock_guard lock(self->mutex_);
        if (self->tasks_.empty()) break;
        task = std::move(self->tasks_.front());
        self->tasks_.pop_front();
      }
      task();
    }
    return G_SOURCE_CONTINUE;
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool closed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  SourcePtr source_;
};

std::string error_text(GError* error, const char* fallback) {
  return error && error->message && *error->message ? error->message : fallback;
}

std::optional<Description> description_of(GstElement* webrtc, const char* property) {
  GstWebRTCSessionDescription* raw = nullptr;
  g_object_get(webrtc, property, &raw, nullptr);
  if (!raw) return std::nullopt;
  const DescriptionPtr description(raw);
  const TextPtr text(gst_sdp_message_as_text(description->sdp));
  return Description{gst_webrtc_sdp_type_to_string(description->type), text.get()};
}

const char* gathering_name(GstWebRTCICEGatheringState state) {
  switch (state) {
    case GST_WEBRTC_ICE_GATHERING_STATE_GATHERING:
      return "gathering";
    case GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE:
      return "complete";
    default:
      return "new";
  }
}

}  // namespace

struct PeerConnection::Impl {
  PeerEvents events;
  Mailbox mailbox;
  GstPtr<GstElement> pipeline;
  GstElement* webrtc = nullptr;  // owned by the pipeline
  GstPtr<GstWebRTCDataChannel> channel;
  std::atomic<GstWebRTCDataChannel*> channel_seen{nullptr};  // set on GStreamer's side, first channel only
  std::atomic<bool> open_announced{false};  // the channel has been open: a peer is there to tell of its close
  std::atomic<bool> close_announced{false};
  std::map<GstPromise*, std::pair<PromisePtr, std::function<void(const GstStructure*, std::string)>>> pending;
  std::uint64_t low_threshold = 0;
  bool retired = false;  // its close has had its time already

  GMainContext* context;

  Impl(GMainContext* c, PeerEvents e) : events(std::move(e)), mailbox(c), context(c) {}

  // --- GStreamer's threads ---
  static void on_ice_candidate(GstElement*, guint mline, gchar* text, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->mailbox.post([self, mline, candidate = std::string(text ? text : "")] {
      if (!self->events.ice_candidate) return;
      Candidate c{candidate, {}, mline};
      // webrtcbin reports the m-line; the page also expects its mid.
      if (const auto local = self->local_description()) {
        std::size_t at = 0;
        unsigned index = 0;
        bool in_media = false;
        while (at < local->sdp.size()) {
          std::size_t end = local->sdp.find('\n', at);
          if (end == std::string::npos) end = local->sdp.size();
          std::string line = local->sdp.substr(at, end - at);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          if (line.starts_with("m=")) in_media = index++ == mline;
          else if (in_media && line.starts_with("a=mid:")) c.sdp_mid = line.substr(6);
          at = end + 1;
        }
      }
      self->events.ice_candidate(c);
    });
  }

  static void on_gathering_state(GObject* webrtc, GParamSpec*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GstWebRTCICEGatheringState state{};
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    self->mailbox.post([self, name = std::string(gathering_name(state))] {
      if (self->events.gathering_state) self->events.gathering_state(name);
    });
  }

  static void on_connection_state(GObject* webrtc, GParamSpec*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GstWebRTCPeerConnectionState state{};
    g_object_get(webrtc, "connection-state", &state, nullptr);
    // A peer that vanished without closing its channel ends it here.
    if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED || state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED)
      self->announce_close();
  }

  static void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GstWebRTCDataChannel* none = nullptr;
    if (!self->channel_seen.compare_exchange_strong(none, channel)) return;  // one channel per connection
    // Shared, so that a task dropped at shutdown still releases its reference.
    const std::shared_ptr<GstWebRTCDataChannel> held(
        static_cast<GstWebRTCDataChannel*>(gst_object_ref(channel)), GstObjectUnref{});
    self->mailbox.post([self, held] {
      self->channel.reset(static_cast<GstWebRTCDataChannel*>(gst_object_ref(held.get())));
      if (self->low_threshold)
        g_object_set(held.get(), "buffered-amount-low-threshold", guint64{self->low_threshold}, nullptr);
      if (self->events.data_channel) self->events.data_channel();
    });
    self->wire(channel);
  }

  static void on_open(GstWebRTCDataChannel*, gpointer data) { static_cast<Impl*>(data)->announce_open(); }
  static void on_close(GstWebRTCDataChannel*, gpointer data) { static_cast<Impl*>(data)->announce_close(); }
  static void on_error(GstWebRTCDataChannel*, GError*, gpointer data) { static_cast<Impl*>(data)->announce_close(); }

  static void on_message(GstWebRTCDataChannel*, gchar* text, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->mailbox.post([self, message = std::string(text ? text : "")]() mutable {
      if (self->events.message) self->events.message(std::move(message));
    });
  }

  static void on_low(GstWebRTCDataChannel*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->mailbox.post([self] {
      if (self->events.buffered_amount_low) self->events.buffered_amount_low();
    });
  }

  void wire(GstWebRTCDataChannel* channel) {
    g_signal_connect(channel, "on-open", G_CALLBACK(&Impl::on_open), this);
    g_signal_connect(channel, "on-close", G_CALLBACK(&Impl::on_close), this);
    g_signal_connect(channel, "on-error", G_CALLBACK(&Impl::on_error), this);
    g_signal_connect(channel, "on-message-string", G_CALLBACK(&Impl::on_message), this);
    g_signal_connect(channel, "on-buffered-amount-low", G_CALLBACK(&Impl::on_low), this);
    GstWebRTCDataChannelState state{};
    g_object_get(channel, "ready-state", &state, nullptr);
    // A channel the other side made may be open before its signals were connected.
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) announce_open();
  }

  void announce_open() {
    if (open_announced.exchange(true)) return;
    mailbox.post([this] {
      if (events.open) events.open();
    });
  }

  void announce_close() {
    // Only a channel that has been seen can close, and it closes once.
    if (!channel_seen.load() || close_announced.exchange(true)) return;
    mailbox.post([this] {
      if (events.close) events.close();
    });
  }

  static void on_promise(GstPromise* promise, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->mailbox.post([self, promise] {
      const auto found = self->pending.find(promise);
      if (found == self->pending.end()) return;
      auto [owned, done] = std::move(found->second);
      self->pending.erase(found);
      if (gst_promise_wait(owned.get()) != GST_PROMISE_RESULT_REPLIED) {
        done(nullptr, "The operation was interrupted.");
        return;
      }
      const GstStructure* reply = gst_promise_get_reply(owned.get());
      GError* error = nullptr;
      if (reply && gst_structure_has_field(reply, "error")) {
        gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
        const std::string text = error_text(error, "The operation failed.");
        g_clear_error(&error);
        done(nullptr, text);
        return;
      }
      done(reply, {});
    });
  }

  // A promise whose reply reaches `done` on the owner's thread; the caller hands it to webrtcbin.
  GstPromise* promise(std::function<void(const GstStructure*, std::string)> done) {
    GstPromise* raw = gst_promise_new_with_change_func(&Impl::on_promise, this, nullptr);
    pending.emplace(raw, std::pair{PromisePtr(raw), std::move(done)});
    return raw;
  }

  std::optional<Description> local_description() const { return description_of(webrtc, "local-description"); }

  void describe(const char* action, std::function<void(Outcome, Description)> done) {
    const std::string field = std::string(action) == "create-offer" ? "offer" : "answer";
    GstPromise* p = promise([field, done = std::move(done)](const GstStructure* reply, std::string error) {
      GstWebRTCSessionDescription* raw = nullptr;
      if (error.empty() && reply) gst_structure_get(reply, field.c_str(), GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw, nullptr);
      if (!raw) {
        done({error.empty() ? "Failed to create " + field + "." : error}, {});
        return;
      }
      const DescriptionPtr description(raw);
      const TextPtr text(gst_sdp_message_as_text(description->sdp));
      done({}, {field, text.get()});
    });
    g_signal_emit_by_name(webrtc, action, nullptr, p);
  }

  void apply(const char* action, const Description& d, std::function<void(Outcome)> done) {
    GstWebRTCSDPType type{};
    if (d.type == "offer") type = GST_WEBRTC_SDP_TYPE_OFFER;
    else if (d.type == "answer") type = GST_WEBRTC_SDP_TYPE_ANSWER;
    else {
      done({"The provided value '" + d.type + "' is not a valid enum value of type RTCSdpType."});
      return;
    }
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new_from_text(d.sdp.c_str(), &sdp);
    SdpPtr owned_sdp(sdp);
    if (!sdp || gst_sdp_message_medias_len(sdp) == 0) {
      done({"Failed to parse SessionDescription."});
      return;
    }
    const DescriptionPtr description(gst_webrtc_session_description_new(type, owned_sdp.release()));
    GstPromise* p = promise([done = std::move(done)](const GstStructure*, std::string error) { done({error}); });
    g_signal_emit_by_name(webrtc, action, description.get(), p);
  }
};

namespace {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using GObjectHolder = std::unique_ptr<NiceAgent, GObjectUnref>;

// The ICE agent inside webrtcbin: host candidates limited to `addresses` when any are given, and
// keepalives sent as checks that expect an answer, so that a peer that vanished without a word
// (its process ended, its network went away) fails the connection instead of leaving it open.
void tune_agent(GstElement* webrtc, const std::vector<std::string>& addresses) {
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  const GstPtr<GstWebRTCICE> owned(ice);
  NiceAgent* agent = nullptr;
  if (ice && g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
  const GObjectHolder owned_agent(agent);
  if (!agent) {
    if (addresses.empty()) return;
    throw PeerError("OperationError", "the ICE agent cannot be limited to chosen addresses");
  }
  g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
  for (const std::string& text : addresses) {
    NiceAddress address;
    nice_address_init(&address);
    if (!nice_address_set_from_string(&address, text.c_str())) throw PeerError("SyntaxError", "bad address " + text);
    nice_agent_add_local_address(agent, &address);
  }
}

}  // namespace

void load_gstreamer() {
  static std::once_flag once;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    // Making one webrtcbin loads its plugin and those it pulls in (ICE, DTLS, SCTP); the first
    // DTLS decoder makes the process's certificate, a new key pair, which every connection reuses.
    for (const char* name : {"webrtcbin", "dtlsdec"})
      if (GstElement* probe = gst_element_factory_make(name, nullptr)) gst_object_unref(gst_object_ref_sink(probe));
  });
}

namespace {

// The thread running load_gstreamer_in_background while it does (0 otherwise); the mutex keeps its
// id from being used after the thread has gone.
std::mutex loader_mutex;
pid_t background_loader = 0;

// The lowest priority: the page's start-up shares the machine's cores with the load and waits on
// none of it; with nothing else to run the load still gets a whole core.
constexpr int background_nice = 19;

}  // namespace

void load_gstreamer_in_background() {
  const pid_t self = gettid();
  setpriority(PRIO_PROCESS, static_cast<id_t>(self), background_nice);  // per thread on Linux
  {
    const std::lock_guard lock(loader_mutex);
    background_loader = self;
  }
  load_gstreamer();
  const std::lock_guard lock(loader_mutex);
  background_loader = 0;
}

PeerConnection::PeerConnection(GMainContext* context, const PeerOptions& options, PeerEvents events) {
  {
    // A connection that has to wait for the background load gives it a normal priority back. Raising
    // a priority needs CAP_SYS_NICE; without it the load goes on as it was, at full speed on an idle core.
    const std::lock_guard lock(loader_mutex);
    if (background_loader != 0) setpriority(PRIO_PROCESS, static_cast<id_t>(background_loader), 0);
  }
  load_gstreamer();
  const IceUris uris = ice_uris(options.ice_servers);

  impl_ = std::make_unique<Impl>(context, std::move(events));
  Impl& s = *impl_;
  s.pipeline.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
  s.webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!s.webrtc) throw PeerError("NotSupportedError", "webrtcbin is not available (GStreamer plugins bad, nice)");
  gst_bin_add(GST_BIN(s.pipeline.get()), s.webrtc);
  g_object_set(s.webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  if (uris.stun) g_object_set(s.webrtc, "stun-server", uris.stun->c_str(), nullptr);
  for (const std::string& turn : uris.turn) {
    gboolean added = FALSE;
    g_signal_emit_by_name(s.webrtc, "add-turn-server", turn.c_str(), &added);
  }
  tune_agent(s.webrtc, options.local_addresses);

  g_signal_connect(s.webrtc, "on-ice-candidate", G_CALLBACK(&Impl::on_ice_candidate), &s);
  g_signal_connect(s.webrtc, "notify::ice-gathering-state", G_CALLBACK(&Impl::on_gathering_state), &s);
  g_signal_connect(s.webrtc, "notify::connection-state", G_CALLBACK(&Impl::on_connection_state), &s);
  g_signal_connect(s.webrtc, "on-data-channel", G_CALLBACK(&Impl::on_data_channel), &s);
  if (gst_element_set_state(s.pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    gst_element_set_state(s.pipeline.get(), GST_STATE_NULL);
    g_signal_handlers_disconnect_by_data(s.webrtc, &s);
    throw PeerError("OperationError", "the WebRTC pipeline did not start");
  }
}

PeerConnection::~PeerConnection() {
  if (!impl_) return;
  Impl& s = *impl_;
  if (s.channel) {
    gst_webrtc_data_channel_close(s.channel.get());
    // The other side learns of the close only from a message that webrtcbin's threads still have
    // to send: wait for it briefly, bounded for a peer that is gone already. A channel that never
    // opened has nobody to tell, and a retired one has had its time.
    const bool tell = s.open_announced && !s.retired;
    for (int i = 0; tell && i < 150; ++i) {
      GstWebRTCDataChannelState state{};
      g_object_get(s.channel.get(), "ready-state", &state, nullptr);
      if (state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) break;
      g_usleep(2000);
    }
  }
  // Stopping the pipeline ends webrtcbin's threads; after that nothing posts any more.
  gst_element_set_state(s.pipeline.get(), GST_STATE_NULL);
  s.mailbox.close();
  if (GstWebRTCDataChannel* seen = s.channel_seen.load()) g_signal_handlers_disconnect_by_data(seen, &s);
  g_signal_handlers_disconnect_by_data(s.webrtc, &s);
  s.pending.clear();
}

void PeerConnection::create_data_channel(const std::string& label) {
  Impl& s = *impl_;
  if (s.channel_seen.load()) throw PeerError("InvalidStateError", "this connection already has its data channel");
  GstWebRTCDataChannel* channel = nullptr;
  g_signal_emit_by_name(s.webrtc, "create-data-channel", label.c_str(), nullptr, &channel);
  if (!channel) throw PeerError("OperationError", "Failed to create the data channel.");
  s.channel.reset(channel);
  s.channel_seen = channel;
  if (s.low_threshold) g_object_set(channel, "buffered-amount-low-threshold", guint64{s.low_threshold}, nullptr);
  s.wire(channel);
}

void PeerConnection::create_offer(std::function<void(Outcome, Description)> done) {
  impl_->describe("create-offer", std::move(done));
}
void PeerConnection::create_answer(std::function<void(Outcome, Description)> done) {
  impl_->describe("create-answer", std::move(done));
}
void PeerConnection::set_local_description(const Description& d, std::function<void(Outcome)> done) {
  impl_->apply("set-local-description", d, std::move(done));
}
void PeerConnection::set_remote_description(const Description& d, std::function<void(Outcome)> done) {
  impl_->apply("set-remote-description", d, std::move(done));
}

void PeerConnection::add_ice_candidate(const Candidate& c) {
  // The end-of-candidates marker needs nothing from webrtcbin.
  if (c.candidate.empty()) return;
  if (!c.candidate.starts_with("candidate:"))
    throw PeerError("OperationError", "Failed to execute 'addIceCandidate' on 'RTCPeerConnection': Error processing ICE candidate");
  g_signal_emit_by_name(impl_->webrtc, "add-ice-candidate", c.sdp_mline_index, c.candidate.c_str());
}

std::optional<Description> PeerConnection::local_description() const { return impl_->local_description(); }
std::optional<Description> PeerConnection::remote_description() const {
  return description_of(impl_->webrtc, "remote-description");
}

std::string PeerConnection::gathering_state() const {
  GstWebRTCICEGatheringState state{};
  g_object_get(impl_->webrtc, "ice-gathering-state", &state, nullptr);
  return gathering_name(state);
}

bool PeerConnection::has_channel() const { return impl_->channel != nullptr; }

std::string PeerConnection::label() const {
  if (!impl_->channel) return {};
  gchar* raw = nullptr;
  g_object_get(impl_->channel.get(), "label", &raw, nullptr);
  const TextPtr text(raw);
  return raw ? raw : "";
}

std::string PeerConnection::ready_state() const {
  if (!impl_->channel) return "connecting";
  GstWebRTCDataChannelState state{};
  g_object_get(impl_->channel.get(), "ready-state", &state, nullptr);
  switch (state) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
      // Until `open` has been delivered the page must not see the channel open.
      return impl_->open_announced ? "open" : "connecting";
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
      return "closing";
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED:
      return "closed";
    default:
      return "connecting";
  }
}

std::uint64_t PeerConnection::buffered_amount() const {
  if (!impl_->channel) return 0;
  guint64 amount = 0;
  g_object_get(impl_->channel.get(), "buffered-amount", &amount, nullptr);
  return amount;
}

void PeerConnection::set_buffered_amount_low_threshold(std::uint64_t bytes) {
  impl_->low_threshold = bytes;
  if (impl_->channel) g_object_set(impl_->channel.get(), "buffered-amount-low-threshold", guint64{bytes}, nullptr);
}

std::uint64_t PeerConnection::max_message_size() const {
  GstWebRTCSCTPTransport* sctp = nullptr;
  g_object_get(impl_->webrtc, "sctp-transport", &sctp, nullptr);
  if (!sctp) return 65536;
  const GstPtr<GstWebRTCSCTPTransport> owned(sctp);
  guint64 size = 0;
  g_object_get(sctp, "max-message-size", &size, nullptr);
  return size;
}

void PeerConnection::send(const std::string& text) {
  if (ready_state() != "open")
    throw PeerError("InvalidStateError",
                    "Failed to execute 'send' on 'RTCDataChannel': RTCDataChannel.readyState is not 'open'");
  const std::uint64_t limit = max_message_size();
  if (limit && text.size() > limit)
    throw PeerError("TypeError", "Failed to execute 'send' on 'RTCDataChannel': Trying to send message larger than max-message-size");
  // webrtcbin closes the channel on an empty text instead of sending it; the page's messages are
  // JSON, for which an empty text means nothing, so it is dropped here.
  if (text.empty()) return;
  GError* error = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(impl_->channel.get(), text.c_str(), &error)) {
    const std::string message = error_text(error, "Failed to send.");
    g_clear_error(&error);
    throw PeerError("OperationError", message);
  }
}

void PeerConnection::close() {
  if (impl_->channel) gst_webrtc_data_channel_close(impl_->channel.get());
}

void PeerConnection::retire(std::unique_ptr<PeerConnection> peer, std::chrono::milliseconds grace,
                            std::function<void()> gone) {
  // Without a channel that has been open, destruction does not wait: it goes now.
  if (!peer || !peer->impl_->channel || !peer->impl_->open_announced) {
    peer.reset();
    if (gone) gone();
    return;
  }
  Impl& s = *peer->impl_;
  // Whoever made it is done with it: its events and replies would reach nobody.
  s.events = {};
  s.pending.clear();
  s.retired = true;
  peer->close();
  struct Retiring {
    std::unique_ptr<PeerConnection> peer;
    gint64 deadline = 0;
    std::function<void()> gone;
    ~Retiring() {
      peer.reset();
      if (gone) gone();
    }
  };
  GMainContext* context = s.context;
  auto retiring = std::make_unique<Retiring>();
  retiring->peer = std::move(peer);
  retiring->deadline = g_get_monotonic_time() + grace.count() * 1000;
  retiring->gone = std::move(gone);
  // Polled rather than told by its close event, so that it is never destroyed from inside one of
  // its own events; the check is cheap.
  GSource* check = g_timeout_source_new(50);
  g_source_set_callback(
      check,
      [](gpointer data) -> gboolean {
        const auto* r = static_cast<Retiring*>(data);
        const bool done = r->peer->ready_state() == "closed" || g_get_monotonic_time() >= r->deadline;
        return done ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
      },
      retiring.release(), [](gpointer data) { const std::unique_ptr<Retiring> owned(static_cast<Retiring*>(data)); });
  g_source_attach(check, context);
  g_source_unref(check);
}

}  // namespace roamlet::webrtc
