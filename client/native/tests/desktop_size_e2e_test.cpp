// The remote desktop's size in the real client on an Xvfb with a window manager, against
// the stand-in bridged to a real RFB server; what the client sent is read from what the
// stand-in received on channel 1.
// - Xvnc: a sign-in asks once, for the size the session shows in (the full screen), and
//   each change of the window's mode (Super+F11 out of full screen and back) asks once more.
//   Xvnc says it takes sizes (an ExtendedDesktopSize rectangle) before the first request.
// - QEMU's VNC server says so too, at the start, then answers the sign-in's request
//   with an ExtendedDesktopSize rectangle that refuses it; it is not asked again, and the
//   session goes on at the size it has.
// - TightVNC's Xvnc never says so, is never asked, and its session stays up and types.
// - All screens under openbox: the window sits on the screen's corner at its size, and the
//   desktop asks for that size.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <iostream>
#include <thread>
#include <string>
#include <vector>

#include "client/core/testing/xvnc.hpp"
#include "client/native/testing/helper_process.hpp"
#include "client/native/testing/openbox.hpp"
#include "client/native/testing/rfb_client_messages.hpp"
#include "client/native/testing/screen_text.hpp"
#include "client/native/testing/x11_harness.hpp"
#include "server/workspace-sim/mux_server.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"
#include "server/workspace-sim/workspace_sim.hpp"

namespace qm::native::test {
namespace {

using namespace std::chrono_literals;

class DesktopSizeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bed_.ok());
    ASSERT_TRUE(xvnc_.ok());
    sim::MuxServerOptions o;
    o.welcome = sim::welcome_json({}, 1024, 768);
    o.rfb_bridge = "127.0.0.1:" + std::to_string(xvnc_.port());
    stand_in_ = simtest::start_sim_with_mux(std::move(o));
  }

  RfbClientMessages sent() const { return sent_on_channel_1(*stand_in_.mux); }

  // Waits until the client shows the remote desktop at `size` and has built a frame
  // since, which would have asked for any further size: its reader asked for a full
  // update of that size (it does once the size is applied), then a PointerEvent for a
  // place the pointer moved to after that came.
  bool shows(RfbSize size, const WindowRect& w) {
    if (!eventually([&] { return std::ranges::count(sent().full_requests(), size) > 0; }, 30s)) return false;
    const std::vector<RfbPointerEvent> before = sent().pointers();
    nudge_ = nudge_ == 40 ? 80 : 40;
    move_pointer(display_, w.x + w.width / 2 + nudge_, w.y + w.height / 2);
    return eventually([&] {
      const std::vector<RfbPointerEvent> now = sent().pointers();
      return now.size() > before.size() && (before.empty() || now.back() != before.back());
    });
  }

  ManagedDisplay bed_{/*full_screen_key=*/true};
  const XvfbDisplay& display_ = bed_.display;
  testing::Xvnc xvnc_{1024, 768};
  simtest::SimWithMux stand_in_;
  int nudge_ = 0;
};

TEST_F(DesktopSizeE2E, ASignInAsksForOneSizeAndEachModeChangeForOneMore) {
  ClientRun client(display_, bed_.dir.path());
  OpenedWindow opened;
  const std::string failed = client.open_and_sign_in(opened, stand_in_.sim->http_url(), "demo", "demo-password");
  ASSERT_TRUE(failed.empty()) << failed;
  ASSERT_TRUE(client.wait_for_log("RFB bounded scheduler active", 60s)) << client.log_text();
  const std::map<std::string, std::string> on_display{{"DISPLAY", display_.name()}};

  // Full screen: one request, for the screen's size.
  std::optional<WindowRect> w = wait_for_full_screen(display_, *opened.window);
  ASSERT_TRUE(w.has_value()) << "the session window did not go full screen";
  ASSERT_TRUE(shows({1280, 1024}, *w)) << "asked for " << ::testing::PrintToString(sent().desktop_sizes()) << "\n"
                                       << client.log_text();
  EXPECT_EQ(sent().desktop_sizes(), (std::vector<RfbSize>{{1280, 1024}}));
  EXPECT_EQ(xvnc_.dimensions(), "1280x1024");

  // Out of full screen: one more, for the window's panel (at least 640 x 360 pixels).
  ASSERT_TRUE(eventually([&] { return wm_full_screen(display_.name(), w->id); }))
      << "the window manager never marked the window full screen";
  run_capture({"xdotool", "key", "super+F11"}, on_display);
  ASSERT_TRUE(eventually([&] {
    if (wm_full_screen(display_.name(), w->id)) return false;
    w = window_geometry(display_.name(), w->id);
    return w && w->width < 1280;
  })) << "the window manager kept the window full screen";
  const RfbSize windowed{static_cast<std::uint16_t>(std::max(w->width, 640) & ~1),
                         static_cast<std::uint16_t>(std::max(w->height, 360) & ~1)};
  ASSERT_TRUE(shows(windowed, *w)) << "asked for " << ::testing::PrintToString(sent().desktop_sizes());
  EXPECT_EQ(sent().desktop_sizes(), (std::vector<RfbSize>{{1280, 1024}, windowed}));

  // Full screen again: one more.
  run_capture({"xdotool", "key", "super+F11"}, on_display);
  w = wait_for_full_screen(display_, *w);
  ASSERT_TRUE(w.has_value()) << "the window did not go back to full screen";
  ASSERT_TRUE(shows({1280, 1024}, *w)) << "asked for " << ::testing::PrintToString(sent().desktop_sizes());
  EXPECT_EQ(sent().desktop_sizes(), (std::vector<RfbSize>{{1280, 1024}, windowed, {1280, 1024}}));
}

// Its standard VGA card takes no size from a viewer: QEMU says it takes sizes at the start
// (and with each full update since), then refuses the sign-in's request (status 3, an invalid screen layout) and keeps
// its 720 x 400 text screen; the client does not ask again, its reader keeps reading, and
// the window shows the BIOS's words.
TEST(DesktopSizeQemuE2E, QemuRefusesTheSignInsSizeAndTheSessionGoesOn) {
  ManagedDisplay bed;
  ASSERT_TRUE(bed.ok());
  testing::QemuVnc qemu;
  ASSERT_TRUE(qemu.ok()) << "qemu-system-x86_64 did not start";
  std::cout << "QEMU's VNC server took connections " << qemu.start_time().count() << " ms after its start\n";
  sim::MuxServerOptions o;
  o.welcome = sim::welcome_json({}, 720, 400);
  o.rfb_bridge = "127.0.0.1:" + std::to_string(qemu.port());
  const simtest::SimWithMux stand_in = simtest::start_sim_with_mux(std::move(o));

  ClientRun client(bed.display, bed.dir.path(), {}, {{"SPDLOG_LEVEL", "info,quillmarsh_client_core::rfb_session=debug"}});
  OpenedWindow opened;
  const std::string failed = client.open_and_sign_in(opened, stand_in.sim->http_url(), "demo", "demo-password");
  ASSERT_TRUE(failed.empty()) << failed;
  ASSERT_TRUE(client.wait_for_log("RFB desktop size reply reason=1 status=3 width=720 height=400 screens=1", 60s))
      << client.log_text();
  // The first reply is the size it has, before it was asked (as with each full request since).
  const std::string at_refusal = client.log_text();
  EXPECT_EQ(at_refusal.find("RFB desktop size reply"),
            at_refusal.find("RFB desktop size reply reason=0 status=0 width=720 height=400 screens=1"))
      << at_refusal;
  EXPECT_LT(at_refusal.find("RFB server takes desktop sizes"), at_refusal.find("RFB desktop size reply reason=1"));

  // The blinking cursor's updates go on coming, each answered by the reader with a request.
  const std::size_t at_reply = sent_on_channel_1(*stand_in.mux).incremental_requests();
  EXPECT_TRUE(eventually([&] { return sent_on_channel_1(*stand_in.mux).incremental_requests() >= at_reply + 4; }, 30s))
      << "the client stopped asking for updates after the reply\n" << client.log_text();
  std::optional<WindowRect> w = wait_for_full_screen(bed.display, *opened.window);
  ASSERT_TRUE(w.has_value());
  OcrPage page;
  EXPECT_TRUE(wait_for_text(bed.display, bed.dir, {w->x, w->y, w->width, w->height, 50, true}, shows_text("bootable"),
                            page, "desktop-size-qemu"))
      << page.all();

  const RfbClientMessages sent = sent_on_channel_1(*stand_in.mux);
  EXPECT_EQ(sent.desktop_sizes(), (std::vector<RfbSize>{{1280, 1024}}));
  // The first request, the refresh nudges': all of the one size.
  EXPECT_TRUE(std::ranges::all_of(sent.full_requests(), [](RfbSize s) { return s == RfbSize{720, 400}; }))
      << ::testing::PrintToString(sent.full_requests());
  const std::string log = client.log_text();
  EXPECT_EQ(log.find("RFB pump exited"), std::string::npos) << log;
  EXPECT_EQ(occurrences(log, "RFB server takes desktop sizes"), 1u) << log;
  EXPECT_EQ(occurrences(log, "RFB desktop size reply reason=1"), 1u) << log;
}

// TightVNC's Xvnc ends the connection on a SetDesktopSize, and never sends an
// ExtendedDesktopSize rectangle: it is never asked, and its session stays up for 30 s
// (past the refresh nudges, through frames of the window at its full-screen size), while
// keys typed in the window reach an xterm there, at the start and at the end.
TEST(DesktopSizeTightVncE2E, AServerThatTakesNoSizesIsNeverAskedAndItsSessionStaysUp) {
  ManagedDisplay bed;
  ASSERT_TRUE(bed.ok());
  testing::Xvnc tight(testing::TightVncServer{}, 1024, 768);
  ASSERT_TRUE(tight.ok()) << "Xtightvnc did not start";
  // Over the whole desktop: with no window manager there the keys go to the window under
  // the pointer, wherever in the desktop it is.
  const std::string typed = bed.dir.sub("typed.txt");
  const Proc terminal({"xterm", "-display", tight.display(), "-fn", "6x13", "-geometry", "170x58+0+0", "-e", "sh", "-c",
                       "exec cat > \"$0\"", typed},
                      {}, bed.dir.sub("xterm.txt"));
  ASSERT_TRUE(terminal.ok());
  sim::MuxServerOptions o;
  o.welcome = sim::welcome_json({}, 1024, 768);
  o.rfb_bridge = "127.0.0.1:" + std::to_string(tight.port());
  const simtest::SimWithMux stand_in = simtest::start_sim_with_mux(std::move(o));

  ClientRun client(bed.display, bed.dir.path());
  OpenedWindow opened;
  const std::string failed = client.open_and_sign_in(opened, stand_in.sim->http_url(), "demo", "demo-password");
  ASSERT_TRUE(failed.empty()) << failed;
  ASSERT_TRUE(client.wait_for_log("RFB bounded scheduler active", 60s)) << client.log_text();
  const std::optional<WindowRect> w = wait_for_full_screen(bed.display, *opened.window);
  ASSERT_TRUE(w.has_value()) << "the session window did not go full screen";
  ASSERT_TRUE(eventually([&] {
    const auto tree = testing::run_command({"xwininfo", "-root", "-tree"}, tight.display());
    return tree.out.find("\"XTerm\"") != std::string::npos;
  })) << "no xterm on " << tight.display();

  const std::map<std::string, std::string> on_display{{"DISPLAY", bed.display.name()}};
  int nudge = 0;
  // Puts the workspace's pointer over the terminal (a PointerEvent of a new place is in),
  // types `line` and Return, and waits for the terminal to write it.
  const auto types = [&](const std::string& line) {
    const std::size_t pointers = sent_on_channel_1(*stand_in.mux).pointers().size();
    nudge = nudge == 40 ? 80 : 40;
    move_pointer(bed.display, w->x + w->width / 2 + nudge, w->y + w->height / 2);
    if (!eventually([&] { return sent_on_channel_1(*stand_in.mux).pointers().size() > pointers; })) return false;
    run_capture({"xdotool", "type", "--delay", "60", "--", line}, on_display);
    run_capture({"xdotool", "key", "Return"}, on_display);
    return eventually([&] { return read_text(typed).find(line + "\n") != std::string::npos; }, 30s);
  };
  ASSERT_TRUE(types("first-words")) << "typed: " << read_text(typed) << "\n" << client.log_text();

  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(stand_in.mux->live_connections(), 1u) << "the session ended\n" << client.log_text();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(types("last-words")) << "typed: " << read_text(typed) << "\n" << client.log_text();

  EXPECT_EQ(sent_on_channel_1(*stand_in.mux).desktop_sizes(), std::vector<RfbSize>{});
  const std::string log = client.log_text();
  EXPECT_EQ(log.find("RFB server takes desktop sizes"), std::string::npos) << log;
  EXPECT_EQ(log.find("RFB pump exited"), std::string::npos) << log;
}

// All screens on a 1600 x 1000 screen under openbox: openbox places the window that has
// just lost its decorations by its old frame (off by the frame's extents, or where the
// frame was), so the client places it again until it sits where the layout says; the
// switch is then done with the mode shown, and the desktop asks for the layout's size.
TEST(DesktopSizeAllScreensE2E, AllScreensSitsOnTheScreensCornerUnderOpenbox) {
  XvfbDisplay display({}, "1600x1000x24");
  ASSERT_TRUE(display.ok());
  TempDir dir;
  Openbox wm(display, dir.path());
  ASSERT_TRUE(wm.ok());
  write_v1_features_seen(dir.path());
  testing::Xvnc xvnc{1024, 768};
  ASSERT_TRUE(xvnc.ok());
  sim::MuxServerOptions o;
  o.welcome = sim::welcome_json({}, 1024, 768);
  o.rfb_bridge = "127.0.0.1:" + std::to_string(xvnc.port());
  const simtest::SimWithMux stand_in = simtest::start_sim_with_mux(std::move(o));

  ClientRun client(display, dir.path(), {}, {{"SPDLOG_LEVEL", "info,quillmarsh=debug"}});
  OpenedWindow opened = client.open_at_sign_in();
  ASSERT_TRUE(opened.ok()) << opened.failure() << "\n" << read_text(dir.sub("stderr.txt"));
  const WindowRect form = *opened.window;
  const OcrRegion whole{form.x, form.y, form.width, form.height};
  OcrPage page;
  // The Screen drop-down: "This screen", then "All screens" in the list it opens.
  for (const char* choice : {"This screen", "All screens"}) {
    ASSERT_TRUE(wait_for_text(display, dir, whole, shows_text(choice), page, "all-screens-choice", 60s)) << page.all();
    const OcrBox* line = page.line_with(choice);
    client.click(form, line->centre_x() - form.x, line->centre_y() - form.y);
  }
  ASSERT_TRUE(wait_for_text(
      display, dir, whole, [](const OcrPage& p) { return p.line_with("All screens") && !p.line_with("This screen"); },
      page, "all-screens-chosen", 60s))
      << page.all();
  const std::string signed_in = client.sign_in(opened, stand_in.sim->http_url(), "demo", "demo-password");
  ASSERT_TRUE(signed_in.empty()) << signed_in;
  ASSERT_TRUE(client.wait_for_log("window mode switched mode=\"all screens\"", 60s)) << client.log_text();
  EXPECT_NE(client.log_text().find("window mode switched mode=\"all screens\" shown=true"), std::string::npos)
      << client.log_text();
  const auto at = window_geometry(display.name(), form.id);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ((std::array{at->x, at->y, at->width, at->height}), (std::array{0, 0, 1600, 1000}));
  EXPECT_TRUE(eventually([&] {
    return std::ranges::count(sent_on_channel_1(*stand_in.mux).desktop_sizes(), RfbSize{1600, 1000}) > 0;
  }, 30s)) << ::testing::PrintToString(sent_on_channel_1(*stand_in.mux).desktop_sizes());
}

}  // namespace
}  // namespace qm::native::test
