// Two native peers in one process, paired over 127.0.0.1 the way the page pairs them: offer and
// answer carry the candidates gathered so far, or candidates are trickled one by one.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "webrtc/peer_connection.hpp"

namespace roamlet::webrtc {
namespace {

struct Loop {
  GMainContext* context = g_main_context_new();
  ~Loop() { g_main_context_unref(context); }

  // Runs the loop until `done` holds; the guard only keeps a broken test from hanging the suite.
  template <typename Pred>
  bool until(Pred done, int guard_ms = 20000) {
    const gint64 end = g_get_monotonic_time() + gint64{guard_ms} * 1000;
    while (!done()) {
      if (g_get_monotonic_time() > end) return false;
      if (!g_main_context_iteration(context, FALSE)) g_usleep(2000);
    }
    return true;
  }
};

struct Side {
  std::unique_ptr<PeerConnection> pc;
  std::vector<Candidate> candidates;
  std::vector<std::string> received;
  std::string gathering = "new";
  int channels = 0, opens = 0, closes = 0, lows = 0;
  std::vector<std::string> order;  // event names as delivered

  Side(Loop& loop, PeerOptions options = {.ice_servers = {}, .local_addresses = {"127.0.0.1"}}) {
    PeerEvents e;
    e.ice_candidate = [this](const Candidate& c) { candidates.push_back(c); };
    e.gathering_state = [this](const std::string& s) { gathering = s; };
    e.data_channel = [this] { ++channels; order.push_back("datachannel"); };
    e.open = [this] { ++opens; order.push_back("open"); };
    e.close = [this] { ++closes; order.push_back("close"); };
    e.message = [this](std::string text) { received.push_back(std::move(text)); };
    e.buffered_amount_low = [this] { ++lows; };
    pc = std::make_unique<PeerConnection>(loop.context, options, std::move(e));
  }
};

Description describe(Loop& loop, Side& side, bool offer) {
  std::optional<Description> made;
  std::string error = "pending";
  auto done = [&](Outcome o, Description d) {
    error = o.error;
    made = d;
  };
  offer ? side.pc->create_offer(done) : side.pc->create_answer(done);
  EXPECT_TRUE(loop.until([&] { return made.has_value(); }));
  EXPECT_EQ(error, "");
  std::optional<Outcome> set;
  side.pc->set_local_description(*made, [&](Outcome o) { set = o; });
  EXPECT_TRUE(loop.until([&] { return set.has_value(); }));
  EXPECT_TRUE(set->ok()) << set->error;
  // The page waits for gathering to complete, at most 2 s, then reads the local description.
  loop.until([&] { return side.gathering == "complete"; }, 2000);
  return side.pc->local_description().value();
}

Outcome apply_remote(Loop& loop, Side& side, const Description& d) {
  std::optional<Outcome> result;
  side.pc->set_remote_description(d, [&](Outcome o) { result = o; });
  EXPECT_TRUE(loop.until([&] { return result.has_value(); }));
  return result.value_or(Outcome{"no reply"});
}

std::string without_candidates(const std::string& sdp) {
  std::string out;
  std::size_t at = 0;
  while (at < sdp.size()) {
    const std::size_t end = sdp.find('\n', at);
    const std::string line = sdp.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
    if (!line.starts_with("a=candidate:") && !line.starts_with("a=end-of-candidates")) out += line;
    at = end == std::string::npos ? sdp.size() : end + 1;
  }
  return out;
}

// Offer → answer → applied answer, each description with its gathered candidates.
void pair(Loop& loop, Side& offerer, Side& answerer) {
  offerer.pc->create_data_channel("pins");
  const Description offer = describe(loop, offerer, true);
  EXPECT_EQ(offer.type, "offer");
  EXPECT_NE(offer.sdp.find(" 127.0.0.1 "), std::string::npos) << offer.sdp;
  ASSERT_TRUE(apply_remote(loop, answerer, offer).ok());
  const Description answer = describe(loop, answerer, false);
  EXPECT_EQ(answer.type, "answer");
  EXPECT_NE(answer.sdp.find("a=candidate:"), std::string::npos) << answer.sdp;
  ASSERT_TRUE(apply_remote(loop, offerer, answer).ok());
  ASSERT_TRUE(loop.until([&] { return offerer.opens == 1 && answerer.opens == 1; }));
}

TEST(WebrtcPeer, PairsOverLoopbackAndCarriesTextBothWaysInOrder) {
  Loop loop;
  Side a(loop), b(loop);
  pair(loop, a, b);
  EXPECT_EQ(a.channels, 0);  // the offerer made its channel; only the answerer receives one
  EXPECT_EQ(b.order, (std::vector<std::string>{"datachannel", "open"}));
  for (Side* s : {&a, &b}) {
    EXPECT_EQ(s->pc->label(), "pins");
    EXPECT_EQ(s->pc->ready_state(), "open");
    EXPECT_FALSE(s->candidates.empty());
    // Candidates name their m-line by the mid the description gives it.
    const std::string mid = s->candidates.front().sdp_mid;
    EXPECT_FALSE(mid.empty());
    EXPECT_NE(s->pc->local_description()->sdp.find("a=mid:" + mid + "\r\n"), std::string::npos);
  }

  // webrtcbin states no limit in its descriptions, so each side may send 64 KiB at most (larger
  // messages would reach it in pieces); 1 MiB goes as sixteen messages of that size, in order.
  const std::uint64_t limit = 64 * 1024;
  EXPECT_EQ(a.pc->max_message_size(), limit);
  EXPECT_EQ(b.pc->max_message_size(), limit);
  std::vector<std::string> from_a = {"{\"type\":\"peer_info\"}", "héllo ✓ 地図"};
  for (char c = 'a'; c < 'a' + 16; ++c) from_a.push_back(std::string(limit, c));
  from_a.push_back("last");
  const std::vector<std::string> from_b = {"1", "2", std::string(limit, 'z'), "3"};
  for (const auto& m : from_a) a.pc->send(m);
  for (const auto& m : from_b) b.pc->send(m);
  ASSERT_TRUE(loop.until([&] { return b.received.size() >= from_a.size() && a.received.size() >= from_b.size(); }));
  EXPECT_TRUE(b.received == from_a);  // not EXPECT_EQ: a failure would print megabytes
  EXPECT_TRUE(a.received == from_b);
}

TEST(WebrtcPeer, TrickledCandidatesPairWhenTheDescriptionsCarryNone) {
  Loop loop;
  Side a(loop), b(loop);
  a.pc->create_data_channel("pins");
  Description offer = describe(loop, a, true);
  offer.sdp = without_candidates(offer.sdp);
  ASSERT_TRUE(apply_remote(loop, b, offer).ok());
  Description answer = describe(loop, b, false);
  answer.sdp = without_candidates(answer.sdp);
  ASSERT_TRUE(apply_remote(loop, a, answer).ok());
  ASSERT_FALSE(a.candidates.empty());
  for (const Candidate& c : a.candidates) b.pc->add_ice_candidate(c);
  for (const Candidate& c : b.candidates) a.pc->add_ice_candidate(c);
  ASSERT_TRUE(loop.until([&] { return a.opens == 1 && b.opens == 1; }));
  b.pc->send("through");
  ASSERT_TRUE(loop.until([&] { return a.received.size() == 1; }));
  EXPECT_EQ(a.received[0], "through");
}

TEST(WebrtcPeer, ClosingDroppingOrRetiringOneSideClosesTheOther) {
  for (const std::string how : {"closed", "dropped", "retired"}) {
    SCOPED_TRACE(how);
    Loop loop;
    Side a(loop), b(loop);
    pair(loop, a, b);
    bool gone = false;
    if (how == "dropped") a.pc.reset();
    else if (how == "retired") PeerConnection::retire(std::move(a.pc), std::chrono::seconds(2), [&] { gone = true; });
    else a.pc->close();
    // A retired connection whose channel has been open lives on until its close has left.
    EXPECT_FALSE(gone);
    ASSERT_TRUE(loop.until([&] { return b.closes == 1; }));
    EXPECT_EQ(b.pc->ready_state(), "closed");
    EXPECT_THROW(b.pc->send("late"), PeerError);
    if (how == "closed") {
      ASSERT_TRUE(loop.until([&] { return a.closes == 1; }));
    }
    if (how == "retired") {
      // Its maker is done with it: its own close reaches nobody. The loop runs on past the grace,
      // through its destruction.
      loop.until([] { return false; }, 2500);
      EXPECT_EQ(a.closes, 0);
      EXPECT_TRUE(gone);
    }
    // Destroying a peer from inside its own close event is allowed.
    b.pc.reset();
  }
}

TEST(WebrtcPeer, RetiringAConnectionWhoseChannelNeverOpenedEndsItAtOnce) {
  // Nobody is there to be told of the close: nothing lingers (a page opening connection after
  // connection to peers that never answer frees each at once when it closes it).
  for (const std::string state : {"no channel", "a channel", "an offer out"}) {
    SCOPED_TRACE(state);
    Loop loop;
    Side a(loop);
    if (state != "no channel") a.pc->create_data_channel("pins");
    if (state == "an offer out") describe(loop, a, true);
    bool gone = false;
    PeerConnection::retire(std::move(a.pc), std::chrono::seconds(2), [&] { gone = true; });
    EXPECT_TRUE(gone);
    EXPECT_EQ(a.closes, 0);
  }
}

TEST(WebrtcPeer, SendFailsWithTheBrowsersErrorsAndTheChannelStaysOpen) {
  Loop loop;
  Side a(loop), b(loop);
  try {
    a.pc->create_data_channel("pins");
    a.pc->send("early");
    FAIL() << "sent before open";
  } catch (const PeerError& e) {
    EXPECT_EQ(e.kind(), "InvalidStateError");
    EXPECT_STREQ(e.what(), "Failed to execute 'send' on 'RTCDataChannel': RTCDataChannel.readyState is not 'open'");
  }
  Description offer = describe(loop, a, true);
  ASSERT_TRUE(apply_remote(loop, b, offer).ok());
  ASSERT_TRUE(apply_remote(loop, a, describe(loop, b, false)).ok());
  ASSERT_TRUE(loop.until([&] { return a.opens == 1 && b.opens == 1; }));

  const std::uint64_t limit = a.pc->max_message_size();
  ASSERT_GT(limit, 0u);
  try {
    a.pc->send(std::string(limit + 1, 'x'));
    FAIL() << "sent above the limit";
  } catch (const PeerError& e) {
    EXPECT_EQ(e.kind(), "TypeError");
    EXPECT_STREQ(e.what(), "Failed to execute 'send' on 'RTCDataChannel': Trying to send message larger than max-message-size");
  }
  EXPECT_EQ(a.pc->ready_state(), "open");
  a.pc->send("");  // dropped: webrtcbin would close the channel on it
  a.pc->send("still here");
  ASSERT_TRUE(loop.until([&] { return b.received.size() == 1; }));
  EXPECT_EQ(b.received[0], "still here");
  EXPECT_EQ(a.pc->ready_state(), "open");
}

TEST(WebrtcPeer, BufferedAmountDrainsAndReportsTheLowThreshold) {
  Loop loop;
  Side a(loop), b(loop);
  a.pc->set_buffered_amount_low_threshold(64 * 1024);
  pair(loop, a, b);
  const std::string chunk(60000, 'q');
  std::uint64_t peak = 0;
  for (int i = 0; i < 40; ++i) {
    a.pc->send(chunk);
    peak = std::max(peak, a.pc->buffered_amount());
  }
  EXPECT_GT(peak, 64u * 1024u);
  ASSERT_TRUE(loop.until([&] { return b.received.size() == 40 && a.pc->buffered_amount() == 0; }));
  EXPECT_GE(a.lows, 1);
}

TEST(WebrtcPeer, RejectsDescriptionsItCannotUse) {
  Loop loop;
  Side a(loop);
  struct Case {
    Description description;
    const char* error;
  };
  const Case cases[] = {
      {{"offer", "not sdp"}, "Failed to parse SessionDescription."},
      {{"rollback", "v=0\r\n"}, "The provided value 'rollback' is not a valid enum value of type RTCSdpType."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description.sdp);
    EXPECT_EQ(apply_remote(loop, a, c.description).error, c.error);
  }
  // An answer with no offer made is refused by the connection itself.
  Side b(loop);
  b.pc->create_data_channel("pins");
  const Description offer = describe(loop, b, true);
  EXPECT_FALSE(apply_remote(loop, a, {"answer", offer.sdp}).ok());
  EXPECT_THROW(a.pc->add_ice_candidate({"bogus", "0", 0}), PeerError);
}

}  // namespace
}  // namespace roamlet::webrtc
