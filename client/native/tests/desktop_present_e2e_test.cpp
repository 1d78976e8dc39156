// How the remote desktop's changes reach the window, with the GUI drawn on the CPU (as it
// is on a display without graphics hardware) and with OpenGL (the test display's software
// renderer, asked for): while the desktop shows at 1:1 with nothing over it, its changed
// pixels are put straight on the X window (no OpenGL frame; the X server reads them out of
// the framebuffer itself), and the window still shows exactly the Xvnc screen after every
// change; a panel opened over the desktop stays on top while the desktop keeps changing
// under it, and the desktop around it is current; once the panel closes the window is the
// Xvnc screen again, pixel for pixel. What is drawn on the window is measured through the
// X damage extension: a still screen draws nothing for a second, nor does the pointer
// moving over the desktop (input that changes nothing on screen); a change of the remote
// desktop is drawn without delay, and a hover colour in the panel is drawn as the few
// pixels around its button, not the window.
//
// The demo (scripts/demo-run: a real Xvnc, the stand-in bridged to it, the client) runs
// on an Xvfb with a window manager; screenshots land in <build>/Testing/gui-shots/.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <thread>

#include "client/native/testing/child_exec.hpp"
#include "client/native/testing/demo_run.hpp"
#include "client/native/testing/helper_process.hpp"
#include "client/native/testing/openbox.hpp"
#include "client/native/session/refresh_nudges.hpp"
#include "client/native/testing/x11_harness.hpp"

namespace qm::native::test {
namespace {

// What the client draws on its window, rectangle by rectangle as the X server's damage
// reports them: OpenGL presents and desktop changes put straight on the window alike.
class DamageWatch {
 public:
  DamageWatch(const std::string& display, const std::string& window) {
    dpy_ = XOpenDisplay(display.c_str());
    int error_base = 0;
    if (!dpy_ || !XDamageQueryExtension(dpy_, &event_base_, &error_base)) return;
    damage_ = XDamageCreate(dpy_, std::stoul(window, nullptr, 0), XDamageReportRawRectangles);
    XSync(dpy_, False);
  }
  ~DamageWatch() {
    if (damage_) XDamageDestroy(dpy_, damage_);
    if (dpy_) XCloseDisplay(dpy_);
  }
  DamageWatch(const DamageWatch&) = delete;
  DamageWatch& operator=(const DamageWatch&) = delete;

  bool ok() const { return damage_ != 0; }
  // The rectangles drawn within `span`.
  std::vector<XRectangle> drawn_for(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    std::vector<XRectangle> all = take();
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      for (const XRectangle& r : take()) all.push_back(r);
    }
    return all;
  }
  std::size_t count_for(std::chrono::milliseconds span) { return drawn_for(span).size(); }
  bool wait_for_drawing() {
    return eventually([&] { return !take().empty(); }, std::chrono::seconds(20));
  }
  // Everything drawn from the next drawing on until half a second passes without one.
  std::vector<XRectangle> next_drawing() {
    std::vector<XRectangle> all;
    if (!eventually([&] { return !(all = take()).empty(); }, std::chrono::seconds(20))) return all;
    for (std::vector<XRectangle> more; !(more = drawn_for(std::chrono::milliseconds(500))).empty();) {
      all.insert(all.end(), more.begin(), more.end());
    }
    return all;
  }

 private:
  std::vector<XRectangle> take() {
    std::vector<XRectangle> rects;
    while (XPending(dpy_) > 0) {
      ::XEvent e;
      XNextEvent(dpy_, &e);
      if (e.type == event_base_ + XDamageNotify) rects.push_back(reinterpret_cast<XDamageNotifyEvent&>(e).area);
    }
    XFlush(dpy_);
    return rects;
  }

  Display* dpy_ = nullptr;
  int event_base_ = 0;
  Damage damage_ = 0;
};

std::string describe(const std::vector<XRectangle>& rects) {
  std::string out;
  for (const XRectangle& r : rects) {
    out += std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
           std::to_string(r.height) + "; ";
  }
  return out;
}

Rgb hex_colour(const std::string& hex) {
  const unsigned long v = std::stoul(hex.substr(1), nullptr, 16);
  return {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

class DesktopPresentE2E : public ::testing::TestWithParam<std::string> {};

TEST_P(DesktopPresentE2E, ChangesReachTheWindowAndPanelsStayOnTop) {
  const bool opengl = GetParam() == "opengl";
  TempDir dir;
  XvfbDisplay display;
  ASSERT_TRUE(display.ok());
  Openbox wm(display, dir.path());
  DemoRun demo(display, dir, {{"QUILLMARSH_RENDERER", GetParam()}});
  ASSERT_TRUE(demo.wait_ready()) << demo.output();
  const std::string xvnc = demo.xvnc();
  auto log_text = [&] { return demo.log_text(); };

  // Signing in through the window.
  OpenedWindow opened = open_at(display, ScreenKind::SignIn);
  ASSERT_TRUE(opened.ok()) << opened.failure() << "\n" << demo.output();
  auto& w = opened.window;
  auto& shot = opened.shot;
  const std::map<std::string, std::string> on_display{{"DISPLAY", display.name()}};
  const std::string signed_in = demo.sign_in(opened, shot_path(GetParam() + "-present-signin"));
  ASSERT_TRUE(signed_in.empty()) << signed_in;
  ASSERT_TRUE(eventually([&] { return log_text().find("RFB bounded scheduler active") != std::string::npos; }))
      << log_text() << "\n(" << shot_path(GetParam() + "-present-signin") << ")";
  const auto session_started = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] {
    auto g = window_geometry(display.name(), w->id);
    return g && g->width == 1280 && g->height == 1024;
  })) << "the session window did not go full screen";
  w = window_geometry(display.name(), w->id);
  ASSERT_TRUE(w.has_value()) << "the window went away\n" << log_text() << "\n" << demo.output();
  // The pointer rests in a corner of the desktop: no input, so no frame but the desktop's.
  run_capture({"xdotool", "mousemove", "--sync", "1279", "1023"}, on_display);

  // The window equals the Xvnc screen (the desktop follows the window's size, 1:1).
  std::string metric;
  auto same_as_remote = [&](const std::string& name) {
    return eventually(
        [&] {
          run_to_end({"import", "-display", display.name(), "-window", "root", shot_path(name + "-client")}, {},
                     dir.sub("import1.txt"));
          run_to_end({"import", "-display", xvnc, "-window", "root", shot_path(name + "-xvnc")}, {}, dir.sub("import2.txt"));
          metric = run_to_end({"compare", "-metric", "AE", shot_path(name + "-client"), shot_path(name + "-xvnc"),
                               shot_path(name + "-diff")},
                              {}, dir.sub("compare.txt"));
          return metric.rfind("0", 0) == 0 && metric.find_first_not_of("0 \n\r") == std::string::npos;
        },
        std::chrono::seconds(30));
  };
  auto set_root = [&](const std::string& colour) {
    run_to_end({"xsetroot", "-display", xvnc, "-solid", colour}, {}, dir.sub("xsetroot.txt"));
  };
  // A spot of bare desktop, away from the demo's terminal and from the panel.
  const int spot_x = 40, spot_y = w->height - 40;
  auto spot_shows = [&](const Screenshot& s, const std::string& colour) {
    return near(s.at(w->x + spot_x, w->y + spot_y), hex_colour(colour), 2);
  };

  for (const std::string colour : {"#c81e32", "#1e8c50", "#3060a0"}) {
    set_root(colour);
    ASSERT_TRUE(same_as_remote(GetParam() + "-present-" + colour.substr(1))) << colour << ": pixels differing: " << metric;
  }
  EXPECT_NE(log_text().find("desktop changes put straight on the window"), std::string::npos)
      << "the desktop's changes never went straight to the window";
  // ... by the X server reading the framebuffer itself, with no copy in the client.
  EXPECT_NE(log_text().find("from_framebuffer=true"), std::string::npos) << "the window was drawn from a copy";

  // The zoom and display controls over the desktop's top right (amber "Sharp Text").
  // The first frame with them shows the desktop as it is now, though its last changes
  // reached the window only, and the texture had given its pixels back meanwhile.
  EXPECT_NE(log_text().find(opengl ? "GUI drawn with OpenGL" : "GUI drawn on the CPU"), std::string::npos);
  // What was kept to draw the desktop with goes while only the window shows it: the
  // texture with OpenGL, the image drawn into on the CPU (whose desktop is the framebuffer).
  const std::string given_back = opengl ? "desktop texture given back while the window shows the desktop"
                                        : "drawing image given back while the window shows the desktop";
  ASSERT_TRUE(eventually([&] { return log_text().find(given_back) != std::string::npos; }))
      << "the memory for drawing the desktop was kept while only the window showed the desktop";
  const Rgb amber{0xb7, 0x83, 0x2f};
  auto controls_shown = [&](const Screenshot& s) {
    return count_colour(s, *w, w->width - 700, 12, w->width - 12, 60, amber, 8) > 200;
  };
  run_capture({"xdotool", "key", "ctrl+alt+shift+z"}, on_display);
  ASSERT_TRUE(eventually([&] {
    shot = Screenshot::take(display, shot_path(GetParam() + "-present-panel"));
    return shot && controls_shown(*shot);
  })) << "no zoom and display controls: " << shot_path(GetParam() + "-present-panel");
  EXPECT_TRUE(spot_shows(*shot, "#3060a0")) << to_string(shot->at(w->x + spot_x, w->y + spot_y));

  // The desktop changes under the panel: the panel stays, the desktop around it follows.
  for (const std::string colour : {"#d0d040", "#802080"}) {
    set_root(colour);
    ASSERT_TRUE(eventually([&] {
      shot = Screenshot::take(display, shot_path(GetParam() + "-present-panel-" + colour.substr(1)));
      return shot && spot_shows(*shot, colour);
    })) << colour << " did not reach the window: " << shot_path(GetParam() + "-present-panel-" + colour.substr(1));
    EXPECT_TRUE(controls_shown(*shot)) << "the panel went under the desktop: "
                                       << shot_path(GetParam() + "-present-panel-" + colour.substr(1));
  }

  // From here on the desktop must stay still but for the test's own changes. The session
  // asks for full repaints on a schedule in its first seconds: that is over first. Then a
  // still screen draws nothing: within 20 s there is a whole second without a drawing.
  std::chrono::milliseconds nudges{0};
  for (const auto delay : kRefreshNudgeDelays) nudges += delay;
  (void)eventually([&] { return std::chrono::steady_clock::now() > session_started + nudges + std::chrono::seconds(1); },
             nudges + std::chrono::seconds(2));
  DamageWatch drawn(display.name(), w->id);
  ASSERT_TRUE(drawn.ok()) << "no X damage extension";
  ASSERT_TRUE(eventually([&] { return drawn.count_for(std::chrono::seconds(1)) == 0; }, std::chrono::seconds(20)))
      << "the window kept being drawn while nothing changed";

  // The pointer onto the panel's "+" button (the last of its row) and off it again: its
  // outline changes colour, and what is drawn is the pixels around the button, in the
  // panel's corner, a small part of the window.
  for (const auto& [x, y] : {std::pair{w->width - 32, 31}, std::pair{w->width - 1, w->height - 1}}) {
    run_capture({"xdotool", "mousemove", "--sync", std::to_string(w->x + x), std::to_string(w->y + y)}, on_display);
    const std::vector<XRectangle> hover = drawn.next_drawing();
    ASSERT_FALSE(hover.empty()) << "the hover colour was not drawn";
    long area = 0;
    for (const XRectangle& r : hover) {
      area += long{r.width} * r.height;
      EXPECT_TRUE(r.x >= w->width - 100 && r.y < 70) << "drawn beyond the button: " << describe({r});
    }
    EXPECT_LT(area, long{w->width} * w->height / 100) << "the hover drew " << area << " pixels";
    std::printf("hover at %d,%d drew %zu rectangles, %ld pixels\n", x, y, hover.size(), area);
  }

  // Closed again: the window is the Xvnc screen, pixel for pixel.
  run_capture({"xdotool", "key", "ctrl+alt+shift+z"}, on_display);
  ASSERT_TRUE(same_as_remote(GetParam() + "-present-closed")) << "pixels differing: " << metric;

  // The pointer moving over the desktop changes nothing the client draws (the remote
  // cursor is the window's own): nothing is drawn, though every move reaches the workspace.
  // It goes back, so that the remote cursor stays off the compared screen.
  ASSERT_TRUE(eventually([&] { return drawn.count_for(std::chrono::seconds(1)) == 0; }, std::chrono::seconds(20)));
  for (const char* x : {"1270", "1260", "1250", "1279"}) {
    run_capture({"xdotool", "mousemove", "--sync", x, "1023"}, on_display);
  }
  const std::vector<XRectangle> moved = drawn.drawn_for(std::chrono::seconds(1));
  EXPECT_TRUE(moved.empty()) << "input that changes nothing was drawn: " << describe(moved);

  // A change of the remote desktop is drawn without waiting for a periodic frame (the
  // time is printed, not judged), and the window stays the Xvnc screen as it changes.
  const auto changed = std::chrono::steady_clock::now();
  set_root("#20a0a0");
  EXPECT_TRUE(drawn.wait_for_drawing()) << "a change of the remote desktop was not drawn";
  std::printf("remote change drawn after %.1f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - changed).count());
  ASSERT_TRUE(same_as_remote(GetParam() + "-present-after")) << "pixels differing: " << metric;

  run_capture({"xdotool", "key", "ctrl+alt+shift+q"}, on_display);
  EXPECT_TRUE(eventually([&] {
    auto g = window_geometry(display.name(), w->id);
    return g && g->width != 1280;
  })) << "the session did not end";
  EXPECT_EQ(log_text().find("client panic"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Renderers, DesktopPresentE2E, ::testing::Values("cpu", "opengl"),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace
}  // namespace qm::native::test
