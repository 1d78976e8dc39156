// Desktop-size requests: the wanted size from the panel (physical pixels, bounds, even
// sizes) or from the monitors, the 8-pixel closeness, the hysteresis that asks once per
// wanted size; and the six refresh nudges that stop when the user leaves the session.

#include "client/native/session/desktop_size.hpp"
#include "client/native/session/refresh_nudges.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <utility>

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
  in.server_takes_sizes = true;
  return in;
}

// Monitors of these sizes side by side, tops in line, as the remote screens lie.
MonitorLayout side_by_side(std::initializer_list<std::pair<std::uint16_t, std::uint16_t>> sizes) {
  MonitorLayout layout;
  std::uint16_t x = 0;
  for (const auto& [w, h] : sizes) {
    layout.monitors.push_back({x, 0, x, 0, w, h});
    x = static_cast<std::uint16_t>(x + w);
    layout.max_height = std::max(layout.max_height, static_cast<float>(h));
  }
  layout.total_width = x;
  layout.size = {layout.total_width, layout.max_height};
  return layout;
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

// A server that has not said it takes sizes is never asked, and nothing is recorded
// meanwhile: once it says so, the next frame asks, in either mode.
TEST(DesktopSize, NothingUntilTheServerTakesSizesThenTheNextFrameAsks) {
  const MonitorLayout layout = side_by_side({{1280, 1024}});
  DesktopSizeInputs all = panel(1000, 500, 1, 1280, 1024);
  all.screen_mode = ScreenMode::AllScreens;
  all.layout = &layout;
  for (DesktopSizeInputs in : {panel(1600, 900, 1), all}) {
    std::optional<SizeRequest> last;
    in.server_takes_sizes = false;
    for (int frame = 0; frame < 3; ++frame) EXPECT_FALSE(desktop_size_step(last, in));
    EXPECT_FALSE(last);
    in.server_takes_sizes = true;
    EXPECT_TRUE(desktop_size_step(last, in));
    EXPECT_FALSE(desktop_size_step(last, in));
  }
}

TEST(DesktopSize, AllScreensAsksForOneScreenPerMonitorFirstThing) {
  const MonitorLayout layout = side_by_side({{1920, 1080}, {1280, 1024}});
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

// The nudges against a stand-in server on the task's own clock (the time it has slept):
// a full picture asked for arrives whole `picture_ms` after it was asked (never, below 0).
struct NudgeRun {
  std::vector<long> sent_ms;  // when each refresh was queued
  std::vector<std::string> sent;
  long ended_ms = 0;
};

NudgeRun run_nudges(long picture_ms, long first_picture_ms = 0, long disconnect_at_ms = -1) {
  rt::Runtime runtime;
  RfbProbe probe(1920, 1080);
  auto rfb = std::make_shared<const rfb::RfbSessionHandle>(probe.handle());
  auto links = std::make_shared<SessionLinks>();
  NudgeRun run;
  long now = 0;
  std::vector<long> arrivals;  // of the pictures on their way
  // The session's first request is on its way from the start.
  probe.stats().full_pictures_awaited.store(1);
  if (first_picture_ms >= 0) arrivals.push_back(first_picture_ms);
  const auto settle = [&] {
    for (const auto& line : probe.take()) {
      run.sent.push_back(line);
      run.sent_ms.push_back(now);
      if (picture_ms >= 0) arrivals.push_back(now + picture_ms);
    }
    for (auto it = arrivals.begin(); it != arrivals.end();) {
      if (*it > now) {
        ++it;
        continue;
      }
      rfb::detail::full_picture_arrived(probe.stats());
      it = arrivals.erase(it);
    }
  };
  NudgeSleep sleep = [&](std::chrono::milliseconds d) -> rt::Task<void> {
    settle();
    now += static_cast<long>(d.count());
    settle();
    if (disconnect_at_ms >= 0 && now >= disconnect_at_ms) links->user_disconnected->store(true);
    co_return;
  };
  auto join = rt::spawn(runtime.handle(), refresh_nudge_task(links, rfb, sleep), "nudges");
  EXPECT_TRUE(join.blocking_join().finished());
  settle();
  run.ended_ms = now;
  return run;
}

TEST(RefreshNudges, SixFullRefreshesAtTheirTimesWhileEachPictureArrivesBeforeTheNext) {
  NudgeRun run = run_nudges(200);
  EXPECT_EQ(run.sent_ms, (std::vector<long>{350, 1250, 2850, 5450, 9450, 15950}));
  EXPECT_EQ(run.sent, std::vector<std::string>(6, "refresh 1920x1080"));
  EXPECT_EQ(run.ended_ms, 15950);
}

// A slow link: a nudge waits for the picture before it, the nudges due during the wait go
// out as one, and the window's end drops the nudges still waiting, so no copy of a picture
// queues behind another.
TEST(RefreshNudges, ANudgeWaitsForThePictureBeforeItAndTheWindowEndsTheWait) {
  struct Case {
    const char* name;
    long picture_ms;
    long first_picture_ms;
    std::vector<long> sent_ms;
  };
  const std::vector<Case> cases = {
      {"the first picture outlasts the window", 30000, 30000, {}},
      {"each picture takes 6 s", 6000, 6000, {6000, 12000}},
      // The three nudges due by then go out as one.
      {"the first picture at 3 s, then fast", 100, 3000, {3000, 5450, 9450, 15950}},
      {"the first picture at 5.5 s, then fast", 100, 5500, {5500, 9450, 15950}},
      {"a picture that never comes", -1, 0, {350}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NudgeRun run = run_nudges(c.picture_ms, c.first_picture_ms);
    EXPECT_EQ(run.sent_ms, c.sent_ms);
    EXPECT_LE(run.ended_ms, kRefreshNudgeWindow.count());
  }
}

TEST(RefreshNudges, AUserDisconnectStopsThemAfterTheCurrentSleep) {
  // Disconnected one second in: during the second sleep.
  NudgeRun run = run_nudges(200, 0, 1000);
  EXPECT_EQ(run.sent_ms, (std::vector<long>{350}));
  EXPECT_EQ(run.ended_ms, 1250);
  // And while a nudge waits for its picture.
  run = run_nudges(30000, 30000, 4000);
  EXPECT_TRUE(run.sent.empty());
  EXPECT_EQ(run.ended_ms, 4000);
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
