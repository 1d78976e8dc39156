// Desktop-size requests: the wanted size from the panel (physical pixels, bounds, even
// sizes) or from the monitors, the 8-pixel closeness, the hysteresis that asks once per
// wanted size; and the six refresh nudges that stop when the user leaves the session.

#include "client/native/session/desktop_size.hpp"
#include "client/native/session/refresh_nudges.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "client/core/runtime/timers.hpp"
#include "client/core/link/session_links.hpp"
#include "client/native/testing/rfb_probe.hpp"
#include "client/core/testing/eventually.hpp"

namespace qm::native {
namespace {

using test::RfbProbe;

DesktopSizeInputs panel(float w, float h, float ppp, std::uint32_t fb_w = 1920, std::uint32_t fb_h = 1080) {
  DesktopSizeInputs in;
  in.available = {w, h};
  in.pixels_per_point = ppp;
  in.fb_width = fb_w;
  in.fb_height = fb_h;
  return in;
}

TEST(DesktopSize, PanelSizeInPhysicalPixelsWithinBounds) {
  struct Case {
    float w, h, ppp;
    std::uint16_t want_w, want_h;
  };
  const Case cases[] = {
      {1000.4f, 700.6f, 1.5f, 1500, 1050},
      {300, 200, 1, 640, 360},
      {8000, 5000, 1, 7680, 4320},
      {1279.5f, 719.5f, 1, 1280, 720},
      {1001, 601, 1, 1000, 600},      // odd sizes round down to even
      {7679, 4319, 1, 7678, 4318},
      {7681, 4321, 1, 7680, 4320},
  };
  for (const Case& c : cases) {
    std::optional<SizeRequest> last;
    auto req = desktop_size_step(last, panel(c.w, c.h, c.ppp, 100, 100));
    ASSERT_TRUE(req) << c.w << "x" << c.h;
    EXPECT_EQ(req->width, c.want_w) << c.w;
    EXPECT_EQ(req->height, c.want_h) << c.h;
    EXPECT_TRUE(req->screens.empty());
    EXPECT_EQ(last, (SizeRequest{c.want_w, c.want_h}));
  }
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (auto in : {panel(inf, 700, 1), panel(1000, 700, inf), panel(1000, 700, nan), panel(1000, 700, 0)}) {
    std::optional<SizeRequest> last;
    EXPECT_FALSE(desktop_size_step(last, in));
    EXPECT_FALSE(last);
  }
}

TEST(DesktopSize, AsksOncePerWantedSizeAndNotWhenClose) {
  std::optional<SizeRequest> last;
  // Within 8 pixels of the remote size: nothing sent, the size recorded.
  EXPECT_FALSE(desktop_size_step(last, panel(1924, 1084, 1)));
  EXPECT_EQ(last, (SizeRequest{1924, 1084}));
  // A server that stays at 1920 x 1080 after a request for 1600 x 900 is asked once.
  auto req = desktop_size_step(last, panel(1600, 900, 1));
  ASSERT_TRUE(req);
  EXPECT_EQ(req->width, 1600);
  for (int frame = 0; frame < 3; ++frame) EXPECT_FALSE(desktop_size_step(last, panel(1600, 900, 1)));
  // The panel changes: a new request.
  EXPECT_TRUE(desktop_size_step(last, panel(1400, 900, 1)));
  // The server followed: close, nothing more.
  EXPECT_FALSE(desktop_size_step(last, panel(1400, 900, 1, 1400, 900)));
}

TEST(DesktopSize, AllScreensAsksForOneScreenPerMonitorFirstThing) {
  MonitorLayout layout;
  layout.monitors = {{0, 0, 0, 0, 1920, 1080}, {1920, 0, 1920, 0, 1280, 1024}};
  layout.size = {3200, 1080};
  layout.total_width = 3200;
  layout.max_height = 1080;
  DesktopSizeInputs in = panel(1000, 500, 1, 3200, 1080);
  in.screen_mode = ScreenMode::AllScreens;
  in.layout = &layout;

  std::optional<SizeRequest> last;
  auto req = desktop_size_step(last, in);  // already the right size, but the first decision sends
  ASSERT_TRUE(req);
  EXPECT_EQ(req->width, 3200);
  EXPECT_EQ(req->height, 1080);
  EXPECT_EQ(req->screens, (std::vector<rfb::DesktopScreen>{{0, 0, 0, 1920, 1080, 0}, {1, 1920, 0, 1280, 1024, 0}}));
  EXPECT_FALSE(desktop_size_step(last, in));
  // The server refused and stayed smaller: not asked again.
  in.fb_width = 1024;
  in.fb_height = 768;
  EXPECT_FALSE(desktop_size_step(last, in));

  // Without a layout, all screens sizes by the panel.
  in.layout = nullptr;
  std::optional<SizeRequest> fresh;
  auto by_panel = desktop_size_step(fresh, in);
  ASSERT_TRUE(by_panel);
  EXPECT_EQ(by_panel->width, 1000);
  EXPECT_TRUE(by_panel->screens.empty());
}

struct NudgeRun {
  std::vector<long> slept_ms;
  std::vector<std::string> sent;
};

NudgeRun run_nudges(int disconnect_after_sleeps) {
  rt::Runtime runtime;
  RfbProbe probe(1920, 1080);
  auto rfb = std::make_shared<const rfb::RfbSessionHandle>(probe.handle());
  auto links = std::make_shared<SessionLinks>();
  NudgeRun run;
  NudgeSleep sleep = [&run, links, disconnect_after_sleeps](std::chrono::milliseconds d) -> rt::Task<void> {
    run.slept_ms.push_back(static_cast<long>(d.count()));
    if (static_cast<int>(run.slept_ms.size()) == disconnect_after_sleeps) links->user_disconnected->store(true);
    co_return;
  };
  auto join = rt::spawn(runtime.handle(), refresh_nudge_task(links, rfb, sleep), "nudges");
  EXPECT_TRUE(join.blocking_join().finished());
  run.sent = probe.take();
  return run;
}

TEST(RefreshNudges, SixFullRefreshesThenTheTaskEnds) {
  NudgeRun run = run_nudges(-1);
  EXPECT_EQ(run.slept_ms, (std::vector<long>{350, 900, 1600, 2600, 4000, 6500}));
  EXPECT_EQ(run.sent, std::vector<std::string>(6, "refresh 1920x1080"));
}

TEST(RefreshNudges, AUserDisconnectStopsThemAfterTheCurrentSleep) {
  // Disconnected one second in: during the second sleep.
  NudgeRun run = run_nudges(2);
  EXPECT_EQ(run.slept_ms, (std::vector<long>{350, 900}));
  EXPECT_EQ(run.sent, (std::vector<std::string>{"refresh 1920x1080"}));
}

TEST(RefreshNudges, RealSleepsReachTheQueue) {
  rt::Runtime runtime;
  RfbProbe probe(800, 600);
  auto rfb = std::make_shared<const rfb::RfbSessionHandle>(probe.handle());
  auto links = std::make_shared<SessionLinks>();
  auto join = rt::spawn(runtime.handle(), refresh_nudge_task(links, rfb), "nudges");
  // The first nudge falls 350 ms in; wait for it, then leave.
  std::vector<std::string> sent;
  EXPECT_TRUE(qm::testing::eventually([&] { return !(sent = probe.take()).empty(); }));
  links->stop_requested->store(true);
  EXPECT_EQ(sent, (std::vector<std::string>{"refresh 800x600"}));
  EXPECT_TRUE(join.blocking_join().finished());
  EXPECT_TRUE(probe.take().empty());
}

}  // namespace
}  // namespace qm::native
