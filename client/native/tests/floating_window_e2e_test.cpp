// A floating window the user moved to the right of a full-screen session stays within
// reach when the session ends: the real client on an Xvfb with a window manager, the
// diagnostics window dragged by its title bar to the right half of the display, then
// Ctrl+Alt+Shift+Q. The ended screen's 520-point window shows the diagnostics window
// whole, not a sliver at its edge.
//
// What the window shows is read back with OCR from screenshots, which the test leaves in
// <build>/Testing/gui-shots/ to look at.

#include <gtest/gtest.h>

#include "client/native/testing/openbox.hpp"
#include "client/native/testing/screen_text.hpp"
#include "client/native/testing/x11_harness.hpp"
#include "server/workspace-sim/mux_server.hpp"
#include "server/workspace-sim/sim_clipboard.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"
#include "server/workspace-sim/workspace_sim.hpp"

namespace qm::native::test {
namespace {

constexpr const char* kTitle = "Quillmarsh diagnostics";

TEST(FloatingWindowE2E, TheDiagnosticsMovedRightComeBackIntoTheWindowWhenTheSessionEnds) {
  ManagedDisplay bed;
  ASSERT_TRUE(bed.ok());
  const XvfbDisplay& display = bed.display;
  const TempDir& dir = bed.dir;

  auto desktop = std::make_shared<sim::SimRfbDesktop>(1024, 768);
  sim::MuxServerOptions o;
  o.channel_services = {desktop};
  const auto stand_in = simtest::start_sim_with_mux(std::move(o));
  sim::MuxServer* mux = stand_in.mux;

  ClientRun client(display, dir.path());
  OpenedWindow opened;
  const std::string failed = client.open_and_sign_in(opened, stand_in.sim->http_url(), "demo", "demo-password");
  ASSERT_TRUE(failed.empty()) << failed;
  auto& w = opened.window;
  ASSERT_TRUE(mux->wait_until([&] { return desktop->sessions() == 1; }, std::chrono::seconds(60))) << client.log_text();
  w = wait_for_full_screen(display, *w);
  ASSERT_TRUE(w) << "the session window did not cover the display";
  const int full_width = w->width;

  OcrPage page;
  auto wait_for_screen = [&](const std::function<bool(const OcrPage&)>& done, const std::string& name) {
    return wait_for_text(display, dir, {w->x, w->y, w->width, w->height}, done, page, name, std::chrono::seconds(60));
  };
  client.key("ctrl+alt+shift+d");
  ASSERT_TRUE(wait_for_screen(shows_text(kTitle), "floating-diagnostics-open")) << page.all();

  // Dragged by its title bar until it sits on the right half; a drag the client took in
  // too few frames to move the window is made again.
  const std::map<std::string, std::string> on_display{{"DISPLAY", display.name()}};
  auto xdotool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    (void)run_capture(args, on_display);
  };
  const int right_half = full_width / 2;
  ASSERT_TRUE(eventually(
      [&] {
        const OcrBox* title = page.line_with(kTitle);
        if (title && title->x - w->x > right_half) return true;
        if (title) {
          const int from_x = title->x - 40, y = title->centre_y();
          move_pointer(display, from_x, y);
          xdotool({"mousedown", "1"});
          for (int step = 1; step <= 8; ++step) move_pointer(display, from_x + step * right_half / 6, y);
          xdotool({"mouseup", "1"});
        }
        (void)wait_for_screen(shows_text(kTitle), "floating-diagnostics-moved");
        return false;
      },
      std::chrono::seconds(90)))
      << "the diagnostics window did not move right; read:\n" << page.all();
  client.move_pointer_away(*w);

  // The session ends from full screen: the ended screen's window is 520 wide again, and the
  // diagnostics window is in it, whole.
  client.key("ctrl+alt+shift+q");
  ASSERT_TRUE(eventually([&] {
    auto g = window_geometry(display.name(), w->id);
    if (!g || g->width >= full_width) return false;
    w = g;
    return true;
  })) << "the window did not leave full screen";
  ASSERT_TRUE(wait_for_screen(
      [&](const OcrPage& p) {
        const OcrBox* title = p.line_with(kTitle);
        return title && title->x >= w->x && title->x + title->width <= w->x + w->width && p.line_with("Version");
      },
      "floating-diagnostics-after-end"))
      << "the diagnostics window is out of reach; read:\n" << page.all();
  EXPECT_EQ(client.close_and_wait(), std::optional<int>(0)) << client.log_text();
}

}  // namespace
}  // namespace qm::native::test
