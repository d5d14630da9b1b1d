#include "page_bridge.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "json_text.hpp"
#include "page_number.hpp"
#include "peer_connection.hpp"

namespace roamlet::webrtc {

// The shim's source, embedded at build time.
extern const char page_shim_source[];

namespace {

constexpr const char* handler_name = "roamletRtc";

struct JsValueUnref {
  void operator()(JSCValue* value) const { g_object_unref(value); }
};
using JsValuePtr = std::unique_ptr<JSCValue, JsValueUnref>;

JsValuePtr property(JSCValue* object, const char* name) {
  if (!object || !jsc_value_is_object(object)) return nullptr;
  return JsValuePtr(jsc_value_object_get_property(object, name));
}

std::optional<std::string> text_of(JSCValue* value) {
  if (!value || !jsc_value_is_string(value)) return std::nullopt;
  gchar* raw = jsc_value_to_string(value);
  std::string text(raw ? raw : "");
  g_free(raw);
  return text;
}

std::string text_field(JSCValue* object, const char* name) { return text_of(property(object, name).get()).value_or(""); }

// A number field of the page's message, checked before it becomes an integer (page_number.hpp).
struct IntegerField {
  bool given = false;                 // anything but undefined
  std::optional<std::int64_t> value;  // set only for a whole number in range
  bool bad() const { return given && !value; }
};

IntegerField integer_field(JSCValue* object, const char* name, std::int64_t min, std::int64_t max) {
  const JsValuePtr value = property(object, name);
  IntegerField field;
  field.given = value && !jsc_value_is_undefined(value.get());
  if (field.given && jsc_value_is_number(value.get())) field.value = page_integer(jsc_value_to_double(value.get()), min, max);
  return field;
}

std::vector<JsValuePtr> elements(JSCValue* array) {
  std::vector<JsValuePtr> out;
  if (!array || !jsc_value_is_array(array)) return out;
  const auto length = integer_field(array, "length", 0, UINT32_MAX).value.value_or(0);
  for (std::int64_t i = 0; i < length && i < 64; ++i)
    out.emplace_back(jsc_value_object_get_property_at_index(array, static_cast<guint>(i)));
  return out;
}

std::vector<IceServer> ice_servers_of(JSCValue* list) {
  std::vector<IceServer> servers;
  for (const JsValuePtr& entry : elements(list)) {
    IceServer server;
    for (const JsValuePtr& url : elements(property(entry.get(), "urls").get()))
      if (const auto text = text_of(url.get())) server.urls.push_back(*text);
    server.username = text_field(entry.get(), "username");
    server.credential = text_field(entry.get(), "credential");
    servers.push_back(std::move(server));
  }
  return servers;
}

std::string description_json(const Description& d) { return JsonObject().text("type", d.type).text("sdp", d.sdp).str(); }

// Addresses to gather on, for tests that must keep to loopback (comma-separated).
std::vector<std::string> local_addresses_from_environment() {
  std::vector<std::string> addresses;
  const char* value = std::getenv("ROAMLET_TEST_RTC_ADDRESSES");
  if (!value) return addresses;
  std::string_view rest(value);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view part = rest.substr(0, comma);
    if (!part.empty()) addresses.emplace_back(part);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return addresses;
}

constexpr const char* too_many_connections = "Too many peer connections";
constexpr const char* candidate_error =
    "Failed to execute 'addIceCandidate' on 'RTCPeerConnection': Error processing ICE candidate";

// Where the shim's source holds the key the host draws for it.
constexpr const char* key_placeholder = "@ROAMLET_BRIDGE_KEY@";

// 128 random bits in hex.
std::string random_key() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw std::runtime_error("no random bytes for the WebRTC bridge's key");
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string key;
  for (const unsigned char b : bytes) {
    key += hex[b >> 4];
    key += hex[b & 15];
  }
  return key;
}

class Bridge {
 public:
  Bridge(WebKitWebView* view, std::string origin, std::string key)
      : view_(view),
        manager_(webkit_web_view_get_user_content_manager(view)),
        origin_(std::move(origin)),
        key_(std::move(key)) {
    g_object_ref(manager_);
  }
  ~Bridge() {
    g_signal_handlers_disconnect_by_data(manager_, this);
    webkit_user_content_manager_unregister_script_message_handler(manager_, handler_name);
    forget_all(true);
    g_object_unref(manager_);
  }
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Every connection of the page ends with it. While the window stays, each is retired (its close
  // leaves in the background); when the window goes, each is destroyed, waiting briefly.
  void forget_all(bool window_goes = false) {
    // Taken out of the table first, so that nothing they do while closing finds a half-cleared map.
    auto doomed = std::move(peers_);
    peers_.clear();
    refusals_logged_.clear();
    if (!window_goes)
      for (auto& entry : doomed) retire(std::move(entry.second.peer));
    doomed.clear();
  }

  void receive(JSCValue* message) {
    if (!from_app_page()) {
      refuse("a message while the view shows another page");
      return;
    }
    // Every frame can post to the handler, and WebKitGTK does not say which one did: only the
    // shim, which runs in the application page's top frame alone, holds the key.
    if (text_field(message, "key") != key_) {
      refuse("a message from outside the application page's main frame");
      return;
    }
    const std::string page = text_field(message, "page");
    const std::string op = text_field(message, "op");
    const auto pc = integer_field(message, "pc", 1, max_page_integer);
    const auto request = integer_field(message, "req", 1, max_page_integer);
    if (page.empty() || page.size() > 64 || !pc.value || request.bad()) {
      refuse("a message without a valid page, connection or request number");
      return;
    }
    const Key key{page, *pc.value};
    const auto req = request.value;

    if (op == "create") {
      if (peers_.contains(key)) return;
      // The shim refuses these itself; only a page that got past it reaches this.
      if (peers_.size() >= max_page_connections) {
        refuse("a connection past the page's cap");
        return;
      }
      create(key, property(message, "iceServers").get());
      return;
    }
    const auto found = peers_.find(key);
    if (found == peers_.end()) {
      if (req) reply_error(key, *req, "InvalidStateError", "The RTCPeerConnection's signalingState is 'closed'.");
      return;
    }
    Entry& entry = found->second;
    if (op == "close") {
      auto doomed = std::move(entry.peer);
      peers_.erase(found);
      retire(std::move(doomed));
      return;
    }
    if (!entry.peer) {
      if (req) reply_error(key, *req, entry.failure_kind, entry.failure_message);
      return;
    }
    PeerConnection& peer = *entry.peer;
    try {
      if (op == "createDataChannel") {
        peer.create_data_channel(text_field(message, "label"));
      } else if (op == "send") {
        const std::string text = text_field(message, "text");
        const auto bytes = integer_field(message, "bytes", 0, max_page_integer).value;
        if (!bytes) {
          refuse("a send without a valid byte count");
          return;
        }
        try {
          peer.send(text);
        } catch (const PeerError&) {
          // The page checked the channel's state before sending; one that closed meanwhile loses
          // the message, as any channel does.
        }
        post(key, JsonObject().text("ev", "buffered").number("sent", *bytes).number("buffered", peer.buffered_amount()));
      } else if (op == "closeChannel") {
        peer.close();
      } else if (!req) {
        return;
      } else if (op == "createOffer" || op == "createAnswer") {
        auto done = [this, key, r = *req](Outcome outcome, Description d) {
          if (!outcome.ok()) reply_error(key, r, "OperationError", outcome.error);
          else reply(key, r, description_json(d));
        };
        if (op == "createOffer") peer.create_offer(done);
        else peer.create_answer(done);
      } else if (op == "setLocalDescription" || op == "setRemoteDescription") {
        JSCValue* d = property(message, "description").release();
        const JsValuePtr held(d);
        const Description description{text_field(d, "type"), text_field(d, "sdp")};
        const bool local = op == "setLocalDescription";
        auto done = [this, key, r = *req, local](Outcome outcome) {
          if (!outcome.ok()) {
            reply_error(key, r, "OperationError", outcome.error);
            return;
          }
          const auto found = peers_.find(key);
          const auto now = found != peers_.end() && found->second.peer && local
                               ? found->second.peer->local_description()
                               : std::nullopt;
          reply(key, r, now ? description_json(*now) : "null");
        };
        if (local) peer.set_local_description(description, done);
        else peer.set_remote_description(description, done);
      } else if (op == "addIceCandidate") {
        const JsValuePtr c = property(message, "candidate");
        // An unsigned short, as in a browser's candidate.
        const auto index = integer_field(c.get(), "sdpMLineIndex", 0, UINT16_MAX);
        if (index.bad()) {
          refuse("a candidate with an invalid m-line index");
          throw PeerError("OperationError", candidate_error);
        }
        peer.add_ice_candidate(Candidate{text_field(c.get(), "candidate"), text_field(c.get(), "sdpMid"),
                                         static_cast<unsigned>(index.value.value_or(0))});
        reply(key, *req, "null");
      }
    } catch (const PeerError& error) {
      if (req) reply_error(key, *req, error.kind(), error.what());
    }
  }

 private:
  struct Key {
    std::string page;  // a token the shim draws per page load
    std::int64_t pc = 0;
    auto operator<=>(const Key&) const = default;
  };
  struct Entry {
    std::unique_ptr<PeerConnection> peer;
    std::string failure_kind;  // when the connection could not be made
    std::string failure_message;
  };

  bool from_app_page() const {
    const char* uri = webkit_web_view_get_uri(view_);
    if (!uri) return false;
    const std::string_view address(uri);
    return address == origin_ || (address.starts_with(origin_) && address.size() > origin_.size() &&
                                  (address[origin_.size()] == '/' || address[origin_.size()] == '?' ||
                                   address[origin_.size()] == '#'));
  }

  // Closed connections still saying goodbye hold their threads and sockets until they are gone,
  // so they are counted until then; the count outlives the bridge for those that outlive it.
  void retire(std::unique_ptr<PeerConnection> peer) {
    if (!peer) return;
    ++*closing_;
    PeerConnection::retire(std::move(peer), std::chrono::seconds(2), [closing = closing_] { --*closing; });
  }

  void create(const Key& key, JSCValue* servers) {
    Entry entry;
    // A page that closes and opens connections faster than they can say goodbye waits for some
    // to be gone; the connection exists in the page and fails every step, as a browser's would.
    if (*closing_ >= max_closing_connections) {
      refuse("a connection while too many are still closing");
      entry.failure_kind = "OperationError";
      entry.failure_message = too_many_connections;
      peers_.emplace(key, std::move(entry));
      return;
    }
    PeerOptions options{ice_servers_of(servers), local_addresses_from_environment()};
    PeerEvents events;
    events.ice_candidate = [this, key](const Candidate& c) {
      if (c.candidate.empty()) return;  // the page learns the end from the gathering state
      const std::string candidate = JsonObject()
                                        .text("candidate", c.candidate)
                                        .text("sdpMid", c.sdp_mid)
                                        .number("sdpMLineIndex", std::int64_t{c.sdp_mline_index})
                                        .str();
      post(key, with_local(key, JsonObject().text("ev", "icecandidate").raw("candidate", candidate)));
    };
    events.gathering_state = [this, key](const std::string& state) {
      post(key, with_local(key, JsonObject().text("ev", "gathering").text("state", state)));
    };
    events.data_channel = [this, key] {
      if (PeerConnection* peer = find(key)) post(key, JsonObject().text("ev", "datachannel").text("label", peer->label()));
    };
    events.open = [this, key] {
      if (PeerConnection* peer = find(key))
        post(key, JsonObject().text("ev", "open").number("maxMessageSize", peer->max_message_size()));
    };
    events.close = [this, key] { post(key, JsonObject().text("ev", "close")); };
    events.message = [this, key](std::string text) { post(key, JsonObject().text("ev", "message").text("text", text)); };
    events.buffered_amount_low = [this, key] {
      if (PeerConnection* peer = find(key))
        post(key, JsonObject().text("ev", "buffered").number("sent", std::uint64_t{0}).number("buffered", peer->buffered_amount()));
    };
    try {
      entry.peer = std::make_unique<PeerConnection>(g_main_context_default(), options, std::move(events));
    } catch (const IceConfigError& error) {
      entry.failure_kind = error.kind();
      entry.failure_message = error.what();
    } catch (const PeerError& error) {
      entry.failure_kind = error.kind();
      entry.failure_message = error.what();
    }
    peers_.emplace(key, std::move(entry));
  }

  PeerConnection* find(const Key& key) {
    const auto found = peers_.find(key);
    return found == peers_.end() ? nullptr : found->second.peer.get();
  }

  // The page reads its local description after gathering: every step of it carries the current one.
  JsonObject& with_local(const Key& key, JsonObject& object) {
    if (PeerConnection* peer = find(key))
      if (const auto local = peer->local_description()) object.raw("local", description_json(*local));
    return object;
  }
  JsonObject& with_local(const Key& key, JsonObject&& object) { return with_local(key, object); }

  void post(const Key& key, JsonObject& object) { call(object.text("page", key.page).number("pc", key.pc).str()); }
  void post(const Key& key, JsonObject&& object) { post(key, object); }

  void reply(const Key& key, std::int64_t req, const std::string& value_json) {
    call(JsonObject().text("page", key.page).number("req", req).raw("value", value_json).str());
  }

  void reply_error(const Key& key, std::int64_t req, const std::string& kind, const std::string& message) {
    const std::string error = JsonObject().text("name", kind).text("message", message).str();
    call(JsonObject().text("page", key.page).number("req", req).raw("error", error).str());
  }

  // Refused page input is logged once per kind and page load, so that a hostile page cannot
  // flood the log; no page text goes into it.
  void refuse(const char* why) {
    if (refusals_logged_.insert(why).second) g_printerr("roamlet: WebRTC bridge refused %s\n", why);
  }

  // The JSON travels as a string literal that the shim parses: page input never becomes code.
  void call(const std::string& json) {
    const std::string script = "window.__roamletRtcDispatch(" + json_quote(json) + ")";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  WebKitWebView* view_;
  WebKitUserContentManager* manager_;  // a reference held, so handlers can be taken off at the end
  std::string origin_;
  std::string key_;  // drawn per window; the shim sends it with every message
  std::map<Key, Entry> peers_;
  std::shared_ptr<std::size_t> closing_ = std::make_shared<std::size_t>(0);
  std::set<std::string_view> refusals_logged_;
  // GStreamer loads on a thread of its own (a connection made before it is done waits); the
  // bridge's end waits for it, so that the program never exits in the middle of it.
  std::jthread loading_;

 public:
  // Once the first page has loaded: GStreamer may start a plugin scanner process, and one started
  // while the web view starts its own processes can inherit a pipe it waits on, forever. The page is
  // then still starting (scripts, the crypto core, the store), so the load runs at a low priority.
  void start_loading_gstreamer() {
    if (!loading_.joinable()) loading_ = std::jthread(load_gstreamer_in_background);
  }
};

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  static_cast<Bridge*>(data)->receive(webkit_javascript_result_get_js_value(result));
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document replaces the page: the old one's connections end with it.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<Bridge*>(data)->forget_all();
  if (event == WEBKIT_LOAD_FINISHED) static_cast<Bridge*>(data)->start_loading_gstreamer();
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  static_cast<Bridge*>(data)->forget_all();
}

}  // namespace

void attach_page_bridge(WebKitWebView* view, const std::string& page_origin) {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  const std::string key = random_key();
  std::string shim = page_shim_source;
  const auto slot = shim.find(key_placeholder);
  if (slot == std::string::npos) throw std::logic_error("the page shim has no place for its key");
  shim.replace(slot, std::string_view(key_placeholder).size(), key);
  auto bridge = std::make_unique<Bridge>(view, page_origin, key);
  Bridge* raw = bridge.get();
  // The view owns the bridge: it goes, with every connection, when the view does.
  g_object_set_data_full(G_OBJECT(view), "roamlet-page-bridge", bridge.release(),
                         [](gpointer data) { const std::unique_ptr<Bridge> owned(static_cast<Bridge*>(data)); });
  g_signal_connect(manager, (std::string("script-message-received::") + handler_name).c_str(),
                   G_CALLBACK(on_script_message), raw);
  webkit_user_content_manager_register_script_message_handler(manager, handler_name);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), raw);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), raw);

  const std::string pattern = page_origin + "/*";
  const char* const allow[] = {pattern.c_str(), nullptr};
  // The top frame only: the shim, and with it the key, never reaches a subframe.
  WebKitUserScript* script = webkit_user_script_new(shim.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

}  // namespace roamlet::webrtc
