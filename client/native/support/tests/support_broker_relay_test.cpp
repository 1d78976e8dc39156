// The relay on the broker's own listeners, over ws and wss: the relay task reaches it at
// the address it derives from the broker URL, the endpoint behind it streams its picture,
// the operator's input arrives byte for byte, and only the ids and token the broker
// issued are admitted.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "client/core/runtime/runtime.hpp"
#include "client/core/testing/test_anchor.hpp"
#include "client/native/support/endpoint_relay.hpp"
#include "client/native/support/relay_task.hpp"
#include "server/workspace-sim/session_book.hpp"
#include "server/workspace-sim/sim_endpoint.hpp"
#include "server/workspace-sim/workspace_sim.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"

namespace qm::native {
namespace {

using namespace std::chrono_literals;

using simtest::eventually;

// Runs a simulated broker with a streaming endpoint behind it and connects the real relay task to
// it, over wss when the parameter is true and ws when it is false. The relay task changes the
// state on the runtime while the test reads it, so reads go through the state's mutex.
class BrokerPortRelay : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    sim::SimConfig cfg;
    if (tls()) cfg.https_port = 0;
    sim_ = std::make_unique<sim::WorkspaceSim>(cfg);
    sim::SimEndpointOptions opts;
    opts.codec = "png";
    opts.test_width = 64;
    opts.test_height = 40;
    // A small picture at a short interval keeps the waits for further frames brief.
    opts.interval = 20ms;
    auto service = std::make_unique<sim::SimSupportService>(opts);
    // The sim takes ownership below, so this plain pointer is valid only until sim_ is reset.
    support_ = service.get();
    sim_->add_service(std::move(service));
    sim_->start();
    // The wss client has to accept a certificate from the sim's own CA, so the anchor is set
    // before any relay starts.
    if (tls()) testing::set_test_anchor_pem(sim_->ca_cert_pem());
    // The space in the endpoint id and the slash in the join id must be escaped in the URL, as
    // ep%207 and join%2F7, and decoded again by the relay before they can match.
    issued_ = sim_->sessions().issue("demo", "ep 7", 4'000'000'000);
    sim_->sessions().set_join(issued_.session_id, "join/7", "operator-demo");
  }
  void TearDown() override {
    // The relay task reconnects without end, so it is stopped first, then the runtime, and only
    // then is the sim it talks to destroyed. The state is null if a test never started a relay.
    if (state_) stop_endpoint_relay(*state_);
    runtime_.shutdown();
    sim_.reset();
    testing::set_test_anchor_pem("");
  }
  bool tls() const { return GetParam(); }
  std::string broker_url() const { return tls() ? sim_->https_url() : sim_->http_url(); }

  // Each call makes a fresh state and replaces state_, so an earlier relay must be stopped first
  // or its handle is lost to the fixture. The session id is always the issued one; only token and
  // join vary.
  void start_relay(const std::string& token, const std::string& join) {
    state_ = make_endpoint_relay_state();
    broker::SessionResponseBody answer;
    answer.session_id = issued_.session_id;
    answer.capability = token;
    spawn_endpoint_relay_with(EndpointRelayLaunch{runtime_.handle(), state_, relay_url(broker_url(), answer, "ep 7", join),
                                                  "ep 7", issued_.session_id, join, "operator-demo"},
                              RelayTimings{});
  }
  template <typename F>
  auto with_state(F f) {
    // The result is returned by value, so it can be used after the lock is released. The mutex is
    // not recursive, so f must not lock it again.
    std::lock_guard<std::mutex> lock(state_->mutex);
    return f(*state_);
  }

  std::unique_ptr<sim::WorkspaceSim> sim_;
  sim::SimSupportService* support_ = nullptr;
  sim::IssuedSession issued_;
  rt::Runtime runtime_;
  std::shared_ptr<EndpointRelayState> state_;
};

TEST_P(BrokerPortRelay, PictureAndInputTravelThroughTheBrokersAddress) {
  start_relay(issued_.capability, "join/7");
  sim::SimRelay& relay = *support_->relay();
  // Waiting for a second stored frame shows a running stream and not just one picture.
  ASSERT_TRUE(eventually([&] { return with_state([](auto& s) { return s.frame_serial >= 2; }); }));
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    EXPECT_EQ(state_->frame->width, 64u);
    EXPECT_EQ(state_->frame->rgba.size(), 64u * 40u * 4u);
    EXPECT_EQ(state_->status.rfind("Receiving video: 64x40 frame ", 0), 0u) << state_->status;
    EXPECT_EQ(state_->route, (RelayRoute{"ep 7", issued_.session_id, "join/7", "operator-demo"}));
  }
  // The picture moves: later frames differ from earlier ones.
  const auto first = with_state([](auto& s) { return s.frame; });
  // Compares pixels because the serial would also rise for a repeated, identical picture.
  ASSERT_TRUE(eventually([&] { return with_state([&](auto& s) { return s.frame->rgba != first->rgba; }); }));

  const std::string pointer = R"({"button":0,"buttons":1,"kind":"down","type":"pointer","x":10,"y":20})";
  ASSERT_TRUE(queue_relay_payload(*state_, pointer));
  // The message list is read only once the relay has counted one message.
  ASSERT_TRUE(relay.wait_for([](const sim::SimRelay& r) { return r.received_count_locked() == 1; }));
  EXPECT_EQ(relay.received()[0], R"({"endpoint_id":"ep 7","join_id":"join/7","message":)" + pointer +
                                     R"(,"operator_id":"operator-demo","session_id":")" + issued_.session_id + "\"}");
  // Arrival at the relay is not enough: the endpoint must also have injected the input, which may
  // happen a little later.
  EXPECT_TRUE(eventually([&] { return support_->endpoint()->injected() == 1; }));
  EXPECT_EQ(relay.refused(), 0);
}

// Each case spoils one value and keeps the other valid, so both the token and the join id are
// shown to be checked.
TEST_P(BrokerPortRelay, IdsOrTokensTheBrokerDidNotIssueAreRefused) {
  for (const auto& [token, join] : {std::pair<std::string, std::string>{"cap-not-issued", "join/7"},
                                    std::pair<std::string, std::string>{issued_.capability, "join-other"}}) {
    SCOPED_TRACE(join);
    const int before = support_->relay()->refused();
    start_relay(token, join);
    // The task tries again 750 ms after a failure, so refusals can rise by more than one; the test
    // asks only for an increase.
    ASSERT_TRUE(support_->relay()->wait_for([&](const sim::SimRelay& r) { return r.refused_locked() > before; }));
    ASSERT_TRUE(eventually([&] { return with_state([](auto& s) { return s.error.has_value(); }); }));
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      EXPECT_EQ(state_->error->rfind("Endpoint relay connection failed: ", 0), 0u) << *state_->error;
      // The token is part of the relay URL and must not leak into the error text.
      EXPECT_EQ(state_->error->find(token), std::string::npos);
      EXPECT_FALSE(state_->frame);
    }
    stop_endpoint_relay(*state_);
  }
  EXPECT_EQ(support_->relay()->accepted(), 0);
}

TEST(RelayTarget, ReadsTheIdsAndTokenOrNothing) {
  // The path is split before its escapes are decoded, so j%2F1 stays one segment and becomes j/1.
  // In the query + is a space and %2B a plus, so a+b%2B reads as "a b+". The operator id stays
  // empty because the target carries none.
  auto ok = sim::parse_relay_target("/qel/relay/operator-joins/j%2F1/endpoints/ep%207/sessions/s-1?x=1&token=a+b%2B");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, (sim::SimRelayRoute{"ep 7", "s-1", "j/1", ""}));
  EXPECT_EQ(ok->second, "a b+");
  for (const char* bad : {
           "/qel/relay/operator-joins/j/endpoints/e/sessions/s",                    // no token
           "/qel/relay/operator-joins/j/endpoints/e/sessions/s?token=a&token=b",    // two tokens
           "/qel/relay/operator-joins/j/endpoints/e/sessions/s/x?token=a",          // a further segment
           "/qel/relay/operator-joins/j/endpoint/e/sessions/s?token=a",             // a misspelt segment
           "/qel/relay/operator-joins/j%2/endpoints/e/sessions/s?token=a",          // a cut escape
           "/qel/relay/operator-joins/j/endpoints/e/sessions/s?token=%zz",          // not hexadecimal
       }) {
    EXPECT_FALSE(sim::parse_relay_target(bad)) << bad;
  }
}

// Names the two runs ws and wss, so a failure shows which transport it came from.
INSTANTIATE_TEST_SUITE_P(WsAndWss, BrokerPortRelay, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("wss") : std::string("ws"); });

}  // namespace
}  // namespace qm::native
