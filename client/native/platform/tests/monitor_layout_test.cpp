// The monitor list of `xrandr --listmonitors`: digit runs, geometry tokens, sorting,
// the side-by-side remote placement and its 65535-pixel limit; the probe against fake
// xrandr programs (two monitors, failure, garbage, a hang that is cut off); and the
// process-wide snapshot that never waits for the probe.

#include "client/native/platform/monitor_layout.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "client/native/testing/temp_dir.hpp"
#include "client/core/testing/eventually.hpp"

namespace qm::native {
namespace {

constexpr std::string_view kTwoMonitors =
    "Monitors: 2\n"
    " 0: +*DP-1 1920/527x1080/296+0+0  DP-1\n"
    " 1: +HDMI-1 1280/340x1024/270+1920+0  HDMI-1\n";

TEST(MonitorLayout, DigitRuns) {
  struct Case {
    std::string_view text;
    std::size_t at;
    std::optional<std::int32_t> value;
    std::size_t after;
  };
  const Case cases[] = {
      {"1920/527", 0, 1920, 4}, {"x1080", 1, 1080, 5}, {"+0+0", 1, 0, 2},     {"", 0, std::nullopt, 0},
      {"-5", 0, std::nullopt, 0}, {"+-5", 1, std::nullopt, 1}, {"2147483647", 0, 2147483647, 10},
      {"2147483648", 0, std::nullopt, 0}, {"99999999999999999999", 0, std::nullopt, 0}, {"007x", 0, 7, 3}};
  for (const Case& c : cases) {
    std::size_t pos = c.at;
    EXPECT_EQ(parse_digit_run(c.text, pos), c.value) << c.text;
    EXPECT_EQ(pos, c.after) << c.text;
  }
}

TEST(MonitorLayout, TwoMonitorsSideBySide) {
  auto layout = parse_xrandr_monitors(kTwoMonitors);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->monitors, (std::vector<LayoutMonitor>{{0, 0, 0, 0, 1920, 1080}, {1920, 0, 1920, 0, 1280, 1024}}));
  EXPECT_EQ(layout->origin, (input::Vec2{0, 0}));
  EXPECT_EQ(layout->size, (input::Vec2{3200, 1080}));
  EXPECT_EQ(layout->total_width, 3200.0f);
  EXPECT_EQ(layout->max_height, 1080.0f);

  // Listed right-then-left, with CR LF line ends: the same layout.
  auto reversed = parse_xrandr_monitors(
      "Monitors: 2\r\n 1: +HDMI-1 1280/340x1024/270+1920+0  HDMI-1\r\n 0: +*DP-1 1920/527x1080/296+0+0  DP-1\r\n");
  ASSERT_TRUE(reversed);
  EXPECT_EQ(*reversed, *layout);
}

TEST(MonitorLayout, StackedAndOffsetMonitors) {
  auto stacked = parse_xrandr_monitors(" 0: +A 1920/1x1080/1+0+0 A\n 1: +B 1920/1x1080/1+0+1080 B\n");
  ASSERT_TRUE(stacked);
  EXPECT_EQ(stacked->monitors, (std::vector<LayoutMonitor>{{0, 0, 0, 0, 1920, 1080}, {0, 1080, 1920, 0, 1920, 1080}}));
  EXPECT_EQ(stacked->size, (input::Vec2{1920, 2160}));
  EXPECT_EQ(stacked->total_width, 3840.0f);
  EXPECT_EQ(stacked->max_height, 1080.0f);

  // A desktop that does not start at 0: offsets are from the bounding box.
  auto shifted = parse_xrandr_monitors("a 800x600+100+50 b\nc 640x480+900+0\n");
  ASSERT_TRUE(shifted);
  EXPECT_EQ(shifted->origin, (input::Vec2{100, 0}));
  EXPECT_EQ(shifted->size, (input::Vec2{1440, 650}));
  EXPECT_EQ(shifted->monitors[0], (LayoutMonitor{0, 50, 0, 0, 800, 600}));
  EXPECT_EQ(shifted->monitors[1], (LayoutMonitor{800, 0, 800, 0, 640, 480}));
}

TEST(MonitorLayout, LinesThatDescribeNoMonitor) {
  const std::string_view none[] = {
      "",
      "Monitors: 0\n",
      " 0: +*DP-1 1920/527x1080/296+-1920+0 DP-1\n",  // negative x: the run after "+" is empty
      " 0: +*DP-1 0/0x1080/296+0+0 DP-1\n",          // zero width
      " 0: +*DP-1 1920/527x0/296+0+0 DP-1\n",
      " 0: +*DP-1 1920x1080+0 DP-1\n",                // no y
      " 0: +*DP-1 1920+0+0 DP-1\n",                   // no "x": not a geometry token
      " 0: +*DP-1 x1080+0+0 DP-1\n",                  // no width
      " 0: +*DP-1 99999999999x1080+0+0 DP-1\n",
  };
  for (auto text : none) EXPECT_EQ(parse_xrandr_monitors(text), std::nullopt) << text;
  // A bad line is skipped; a good one still counts.
  auto one = parse_xrandr_monitors(" 0: +*DP-1 1920/527x1080/296+-1920+0 DP-1\n 1: B 1024x768+0+0 B\n");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->monitors.size(), 1u);
}

TEST(MonitorLayout, RemoteRowLongerThan65535PixelsGivesNoLayout) {
  std::string many;
  for (int i = 0; i < 35; ++i) many += "m 2000x1000+" + std::to_string(i * 2000) + "+0\n";
  EXPECT_EQ(parse_xrandr_monitors(many), std::nullopt);
  std::string fits;
  for (int i = 0; i < 32; ++i) fits += "m 2000x1000+" + std::to_string(i * 2000) + "+0\n";
  auto layout = parse_xrandr_monitors(fits);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->monitors.back().remote_x, 62000);
  EXPECT_EQ(parse_xrandr_monitors("m 70000x1000+0+0\n"), std::nullopt);
}

class FakeXrandr : public ::testing::Test {
 protected:
  std::string install(const std::string& name, const std::string& script) {
    std::string path = dir_.write(name, "#!/bin/sh\n" + script);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  test::TempDir dir_;
};

TEST_F(FakeXrandr, ProbeReadsTheMonitorListOfTheProgram) {
  std::string args = dir_.sub("args");
  std::string prog = install("xrandr", "echo \"$@\" > " + args + "\ncat <<'EOF'\n" + std::string(kTwoMonitors) + "EOF\n");
  auto layout = probe_xrandr_monitors({prog});
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->monitors.size(), 2u);
  EXPECT_EQ(test::read_file(args), "--listmonitors\n");
}

TEST_F(FakeXrandr, ProbeFailuresGiveNoLayout) {
  EXPECT_EQ(probe_xrandr_monitors({dir_.sub("missing")}), std::nullopt);
  EXPECT_EQ(probe_xrandr_monitors({install("fails", "echo ' 0: A 1920x1080+0+0 A'\nexit 1\n")}), std::nullopt);
  EXPECT_EQ(probe_xrandr_monitors({install("latin1", "printf ' 0: A\\351 1920x1080+0+0 A\\n'\n")}), std::nullopt);
  EXPECT_EQ(probe_xrandr_monitors({install("empty", "exit 0\n")}), std::nullopt);
  // A program that hangs is killed at the deadline; so is one that floods its output.
  const std::string hang = install("hang", "echo ' 0: A 1920x1080+0+0 A'\nexec sleep 30\n");
  EXPECT_EQ(probe_xrandr_monitors({hang, std::chrono::milliseconds(300)}), std::nullopt);
  const std::string flood = install("flood", "exec yes ' 0: A 1920x1080+0+0 A'\n");
  EXPECT_EQ(probe_xrandr_monitors({flood, std::chrono::milliseconds(5000), 4096}), std::nullopt);
}

TEST_F(FakeXrandr, SnapshotIsPendingUntilTheProbeThreadHasFinished) {
  // A slow xrandr first on the PATH: the first snapshot does not wait for it.
  install("xrandr", "sleep 0.5\ncat <<'EOF'\n" + std::string(kTwoMonitors) + "EOF\n");
  ::setenv("PATH", (dir_.path() + ":/usr/bin:/bin").c_str(), 1);
  EXPECT_TRUE(monitor_layout_snapshot().pending());
  LayoutSnapshot snap;
  ASSERT_TRUE(qm::testing::eventually([&] { return !(snap = monitor_layout_snapshot()).pending(); }));
  ASSERT_EQ(snap.status, LayoutStatus::Present);
  EXPECT_EQ(snap.layout->size, (input::Vec2{3200, 1080}));
  // Never probed again: a changed program does not change the answer.
  install("xrandr", "exit 1\n");
  start_monitor_probe();
  EXPECT_EQ(monitor_layout_snapshot().status, LayoutStatus::Present);
}

}  // namespace
}  // namespace qm::native
