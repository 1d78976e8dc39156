// A session's full screen under a window manager that lets requests to enter it go by,
// as a busy desktop's may: the real client, on an Xvfb managed by such a window manager,
// against the stand-in bridged to Xvnc.
// - The first request let go by: the client sees the window manager not hold the window
//   in full screen and asks again; the window covers the screen, the switch ends with the
//   mode shown, and the remote desktop is asked for the screen's size only.
// - None ever granted: the client asks a bounded number of times, then stops.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/core/testing/xvnc.hpp"
#include "client/native/testing/rfb_client_messages.hpp"
#include "client/native/testing/stubborn_wm.hpp"
#include "client/native/testing/x11_harness.hpp"
#include "server/workspace-sim/mux_server.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"
#include "server/workspace-sim/workspace_sim.hpp"

namespace qm::native::test {
namespace {

using namespace std::chrono_literals;

// The real client signed in on its own Xvfb under a StubbornWm that lets `ignored`
// requests to enter full screen go by, with the stand-in bridged to Xvnc.
class FullScreenE2E : public ::testing::Test {
 protected:
  void sign_in(std::size_t ignored) {
    ASSERT_TRUE(display_.ok());
    wm_.emplace(display_, ignored);
    ASSERT_TRUE(wm_->ok()) << "the window manager did not take the display";
    write_v1_features_seen(dir_.path());
    ASSERT_TRUE(xvnc_.ok());
    sim::MuxServerOptions o;
    o.welcome = sim::welcome_json({}, 1024, 768);
    o.rfb_bridge = "127.0.0.1:" + std::to_string(xvnc_.port());
    stand_in_ = simtest::start_sim_with_mux(std::move(o));
    client_.emplace(display_, dir_.path(), std::vector<std::string>{},
                    std::map<std::string, std::string>{{"SPDLOG_LEVEL", "info,quillmarsh=debug"}});
    OpenedWindow opened;
    const std::string failed = client_->open_and_sign_in(opened, stand_in_.sim->http_url(), "demo", "demo-password");
    ASSERT_TRUE(failed.empty()) << failed;
    id_ = opened.window->id;
    ASSERT_TRUE(client_->wait_for_log("window mode switched mode=\"this screen\"", 60s)) << client_->log_text();
  }

  std::vector<RfbSize> desktop_sizes() const { return sent_on_channel_1(*stand_in_.mux).desktop_sizes(); }

  XvfbDisplay display_;
  TempDir dir_;
  std::optional<StubbornWm> wm_;
  testing::Xvnc xvnc_{1024, 768};
  simtest::SimWithMux stand_in_;
  std::optional<ClientRun> client_;
  std::string id_;
};

TEST_F(FullScreenE2E, ARequestTheWindowManagerLetGoByIsMadeAgain) {
  ASSERT_NO_FATAL_FAILURE(sign_in(/*ignored=*/1));
  const std::string log = client_->log_text();
  EXPECT_NE(log.find("window mode switched mode=\"this screen\" shown=true"), std::string::npos)
      << log << "\nthe window manager saw: " << wm_->requests();
  EXPECT_EQ(wm_->requests(), "add (ignored), add");
  const auto at = window_geometry(display_.name(), id_);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ((std::array{at->x, at->y, at->width, at->height}), (std::array{0, 0, 1280, 1024}));
  EXPECT_TRUE(wm_full_screen(display_.name(), id_));
  // The desktop is asked for the screen's size once the window holds it, and for no other.
  EXPECT_TRUE(eventually([&] { return std::ranges::count(desktop_sizes(), RfbSize{1280, 1024}) > 0; }, 30s))
      << ::testing::PrintToString(desktop_sizes());
  EXPECT_EQ(desktop_sizes(), (std::vector<RfbSize>{{1280, 1024}}));
}

// A window manager that never grants it is asked a bounded number of times (the first
// request and at most four more), and the switch ends, saying the mode was not shown.
TEST_F(FullScreenE2E, AWindowManagerThatNeverGrantsItIsAskedABoundedNumberOfTimes) {
  ASSERT_NO_FATAL_FAILURE(sign_in(/*ignored=*/1000));
  const std::string log = client_->log_text();
  EXPECT_NE(log.find("window mode switched mode=\"this screen\" shown=false"), std::string::npos) << log;
  // How many times a loaded machine gets to ask within the switch's time varies; never
  // more than four times again.
  const std::size_t requests = wm_->full_screen_requests();
  EXPECT_GE(requests, 2u) << wm_->requests();
  EXPECT_LE(requests, 5u) << wm_->requests();
  EXPECT_EQ(occurrences(log, "window mode asked again"), requests - 1) << log;
  const auto at = window_geometry(display_.name(), id_);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ((std::array{at->width, at->height}), (std::array{520, 700}));
}

}  // namespace
}  // namespace qm::native::test
