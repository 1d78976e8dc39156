// The endpoint relay task against the stand-in's relay on loopback: frames of every codec
// reach the shared state, the operator's input arrives byte for byte, and closes, resets
// and refusals are followed by reconnects with the retry rhythm.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "client/core/runtime/runtime.hpp"
#include "client/core/support/tests/image_test_util.hpp"
#include "client/native/support/endpoint_relay.hpp"
#include "client/native/support/relay_task.hpp"
#include "server/workspace-sim/sim_relay.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"

namespace qm::native {
namespace {

using namespace std::chrono_literals;

using simtest::eventually;

// gtest builds a fresh fixture for each test, so serials, connection counts and errors start anew.
// The accessors take the state's mutex because the relay task changes the same fields while the
// test polls them.
class SupportRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    state = make_endpoint_relay_state();
    broker::SessionResponseBody answer;
    answer.session_id = relay.config().session_id;
    answer.capability = relay.config().token;
    const auto& c = relay.config();
    // Default timings are used here; the lower bounds in the retry test rest on them and must move
    // if the defaults do.
    spawn_endpoint_relay_with(EndpointRelayLaunch{runtime.handle(), state, relay_url(relay.http_base(), answer, c.endpoint_id, c.join_id),
                                                  c.endpoint_id, c.session_id, c.join_id, c.operator_id},
                              RelayTimings{});
  }
  // The retry test has already stopped the relay itself, so stopping must bear a second call.
  void TearDown() override {
    stop_endpoint_relay(*state);
    runtime.shutdown();
  }

  bool status_is(const std::string& s) {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->status == s;
  }
  std::optional<std::string> error() {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->error;
  }
  std::uint64_t serial() {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->frame_serial;
  }
  // Hands out a shared pointer, so the pixels stay readable after the lock is released, even if a
  // newer frame takes this one's place.
  std::shared_ptr<const RelayFrame> frame() {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->frame;
  }
  // Sender and status are read under one lock, so both belong to the same moment. The status
  // matches only until a frame arrives and changes it.
  bool connected_with_sender() {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->sender.has_value() && state->status == "Connected to endpoint relay; waiting for video";
  }
  // Both ends have seen the upgrade: the client may finish its handshake before the
  // stand-in has taken the connection as its current one.
  bool ready() {
    return eventually([&] { return connected_with_sender(); }) &&
           relay.wait_for([](const sim::SimRelay& r) { return r.connected_locked(); });
  }

  sim::SimRelay relay;
  rt::Runtime runtime;
  std::shared_ptr<EndpointRelayState> state;
};

TEST_F(SupportRelay, FramesOfEveryCodecReachTheState) {
  ASSERT_TRUE(ready());
  const auto src = support::testing::gradient(64, 48);

  ASSERT_TRUE(relay.send_frame("raw-rgba", 64, 48, 0, src));
  ASSERT_TRUE(eventually([&] { return serial() == 1; }));
  EXPECT_EQ(frame()->rgba, src);
  EXPECT_TRUE(status_is("Receiving video: 64x48 frame 0"));

  // PNG is lossless, so the pixels must match exactly; as the picture is the same as before, only
  // the serial tells the new frame from the old.
  ASSERT_TRUE(relay.send_frame("png", 64, 48, 1, support::testing::encode_png(src, 64, 48)));
  ASSERT_TRUE(eventually([&] { return serial() == 2; }));
  EXPECT_EQ(frame()->rgba, src);

  // The message claims 1920x1080 but the picture is 64x48: the frame takes its size from the
  // decoded picture, the status from the message. The capitals show that the codec's name matches
  // in either case.
  ASSERT_TRUE(relay.send_frame("JPEG", 1920, 1080, 2, support::testing::encode_jpeg(src, 64, 48, 95)));
  ASSERT_TRUE(eventually([&] { return serial() == 3; }));
  auto f = frame();
  ASSERT_EQ(f->width, 64u);
  ASSERT_EQ(f->rgba.size(), src.size());
  // JPEG is lossy, so the largest difference in any channel is bounded instead. The size check
  // above keeps the loop inside both buffers.
  int worst = 0;
  for (std::size_t i = 0; i < src.size(); ++i) worst = std::max(worst, std::abs(int(src[i]) - int(f->rgba[i])));
  EXPECT_LE(worst, 12);
  EXPECT_TRUE(status_is("Receiving video: 1920x1080 frame 2"));

  // Faulty messages leave the connection open; a bad frame only sets the error.
  ASSERT_TRUE(relay.send_text("{not json"));
  ASSERT_TRUE(relay.send_frame("h264", 64, 48, 3, {1, 2, 3}));
  ASSERT_TRUE(eventually([&] { return error() == std::optional<std::string>("Frame decode failed: unsupported frame codec: h264"); }));
  EXPECT_TRUE(status_is("Receiving video: 1920x1080 frame 2"));
  // Blue and red change places, 1,2,3,4 becoming 3,2,1,4. Serial 4 shows that the failed frame was
  // not counted, and a good frame clears the error.
  ASSERT_TRUE(relay.send_frame("bgra", 1, 1, 4, {1, 2, 3, 4}));
  ASSERT_TRUE(eventually([&] { return serial() == 4; }));
  EXPECT_EQ(frame()->rgba, (std::vector<std::uint8_t>{3, 2, 1, 4}));
  EXPECT_FALSE(error());
  EXPECT_EQ(relay.accepted(), 1);
}

TEST_F(SupportRelay, InputIsSentWithTheRouteOfTheLastMessage) {
  ASSERT_TRUE(ready());
  EXPECT_FALSE(queue_relay_payload(*state, R"({"type":"key"})"));  // no relay message yet: no route
  ASSERT_TRUE(relay.send_frame("rgba", 1, 1, 0, {0, 0, 0, 255}));
  ASSERT_TRUE(eventually([&] { return serial() == 1; }));
  // Keys stand in alphabetical order, as in the expected envelope, because the exact text is
  // compared.
  const std::string pointer = R"({"button":0,"buttons":1,"kind":"down","type":"pointer","x":10,"y":20})";
  ASSERT_TRUE(queue_relay_payload(*state, pointer));
  ASSERT_TRUE(queue_relay_payload(*state, R"({"code":"KeyA","pressed":true,"type":"key"})"));
  ASSERT_TRUE(relay.wait_for([](const sim::SimRelay& r) { return r.received_count_locked() == 2; }));
  const auto got = relay.received();
  EXPECT_EQ(got[0], R"({"endpoint_id":"ep-1","join_id":"join-1","message":)" + pointer +
                        R"(,"operator_id":"op-1","session_id":"sess-1"})");
  EXPECT_EQ(got[1],
            R"({"endpoint_id":"ep-1","join_id":"join-1","message":{"code":"KeyA","pressed":true,"type":"key"},"operator_id":"op-1","session_id":"sess-1"})");
}

TEST_F(SupportRelay, ClosesResetsAndRefusalsAreRetriedInRhythm) {
  ASSERT_TRUE(ready());
  ASSERT_TRUE(relay.send_frame("rgba", 1, 1, 0, {9, 9, 9, 255}));
  ASSERT_TRUE(eventually([&] { return serial() == 1; }));

  // A close: the reason shows, the frame stays, and a new connection follows the pause.
  const auto closed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(relay.close_current());
  ASSERT_TRUE(eventually([&] { return error() == std::optional<std::string>("Endpoint relay closed"); }));
  EXPECT_TRUE(frame());
  ASSERT_TRUE(relay.wait_for([](const sim::SimRelay& r) { return r.accepted_locked() == 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - closed_at, 450ms);
  ASSERT_TRUE(ready());

  // A reset without a close message.
  ASSERT_TRUE(relay.reset_current());
  // A reset can surface as a read error or as a plain end of the stream, so either text passes.
  ASSERT_TRUE(eventually([&] {
    auto e = error();
    return e && (e->rfind("Endpoint relay read failed: ", 0) == 0 || *e == "Endpoint relay socket closed");
  }));
  ASSERT_TRUE(relay.wait_for([](const sim::SimRelay& r) { return r.accepted_locked() == 3; }));
  ASSERT_TRUE(ready());

  // Refusals: numbered attempts, one every 750 ms at the most.
  relay.set_refusing(true);
  ASSERT_TRUE(relay.close_current());
  ASSERT_TRUE(eventually([&] { return status_is("Reconnecting to endpoint relay (2)"); }));
  ASSERT_TRUE(relay.wait_for([](const sim::SimRelay& r) { return r.refused_locked() >= 3; }));
  const auto times = relay.refusal_times();
  // Three refusals give two gaps, each allowed 10 ms less than the 750.
  EXPECT_GE(times[1] - times[0], 740ms);
  EXPECT_GE(times[2] - times[1], 740ms);
  auto e = error();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->rfind("Endpoint relay connection failed: ", 0), 0u) << *e;
  EXPECT_EQ(e->find(relay.config().token), std::string::npos);
  relay.set_refusing(false);
  ASSERT_TRUE(ready());
  EXPECT_TRUE(frame());

  // Stopping the session ends the task: nothing reconnects with the old token.
  stop_endpoint_relay(*state);
  // The task handle is also guarded by the state's mutex.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->task.is_finished();
  }));
  ASSERT_TRUE(relay.wait_for([](const sim::SimRelay& r) { return !r.connected_locked(); }));
}

}  // namespace
}  // namespace qm::native
