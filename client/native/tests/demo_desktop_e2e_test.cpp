// The README's demo as a new user meets it: a terminal and a clock on the remote desktop,
// a sign-in whose Return (before the click on Connect) changes nothing, a session that
// covers the screen, and a command typed into the terminal through the client; and the
// README's users of the account steps, who are the demo's too.

#include <gtest/gtest.h>

#include <algorithm>

#include "client/native/testing/demo_run.hpp"
#include "client/native/testing/helper_process.hpp"
#include "client/native/testing/openbox.hpp"
#include "client/native/testing/screen_text.hpp"
#include "client/native/testing/x11_harness.hpp"

namespace qm::native::test {
namespace {

// `scripts/demo-run` on a display of its own under openbox, and the client's window at
// its sign-in screen.
struct DemoAtSignIn {
  explicit DemoAtSignIn(const std::map<std::string, std::string>& env = {}) : demo(display, dir, env) {}
  ::testing::AssertionResult ready() {
    if (!display.ok()) return ::testing::AssertionFailure() << "no display";
    if (!wm.ok()) return ::testing::AssertionFailure() << read_text(dir.sub("wm.txt"));
    if (!demo.wait_ready()) return ::testing::AssertionFailure() << demo.output();
    opened = open_at(display, ScreenKind::SignIn);
    if (!opened.ok()) return ::testing::AssertionFailure() << opened.failure() << "\n" << demo.output();
    return ::testing::AssertionSuccess();
  }

  TempDir dir;
  XvfbDisplay display;
  Openbox wm{display, dir.path()};
  DemoRun demo;
  OpenedWindow opened;
};

TEST(DemoDesktopE2E, SignInGoesFullScreenAndTheTerminalTakesTyping) {
  DemoAtSignIn d({{"QM_DEMO_DESKTOP_APPS", "1"}});
  ASSERT_TRUE(d.ready());
  const XvfbDisplay& display = d.display;
  DemoRun& demo = d.demo;
  const std::string xvnc = demo.xvnc();
  std::string tree;
  ASSERT_TRUE(eventually([&] {
    tree = run_capture({"xwininfo", "-display", xvnc, "-root", "-tree"}).value_or("");
    return tree.find("\"xterm\"") != std::string::npos && tree.find("\"xclock\"") != std::string::npos;
  })) << "no terminal and clock on the demo desktop:\n" << tree;

  auto& w = d.opened.window;
  const std::string signed_in = demo.sign_in(d.opened, shot_path("demo-desktop-signin"), "Return");
  ASSERT_TRUE(signed_in.empty()) << signed_in;
  ASSERT_TRUE(eventually([&] { return demo.log_text().find("RFB bounded scheduler active") != std::string::npos; }))
      << demo.log_text();
  std::optional<WindowRect> g;
  ASSERT_TRUE(eventually([&] {
    g = window_geometry(display.name(), w->id);
    return g && g->width == 1280 && g->height == 1024;
  })) << "the session window stayed " << (g ? std::to_string(g->width) + "x" + std::to_string(g->height) : "?") << "\n"
      << run_capture({"xprop", "-display", display.name(), "-id", w->id}).value_or("") << "\n"
      << demo.log_text();

  // The terminal sits at (80, 80) of the remote desktop, shown 1:1 in the window.
  const std::map<std::string, std::string> on_display{{"DISPLAY", display.name()}};
  move_pointer(display, g->x + 300, g->y + 200);
  run_capture({"xdotool", "click", "1"}, on_display);
  const std::string typed = d.dir.sub("typed.txt");
  run_capture({"xdotool", "type", "--delay", "60", "--", "echo typed-through-the-client >" + typed}, on_display);
  run_capture({"xdotool", "key", "Return"}, on_display);
  EXPECT_TRUE(eventually([&] { return read_text(typed) == "typed-through-the-client\n"; }))
      << "the terminal wrote \"" << read_text(typed) << "\"";
}

TEST(DemoDesktopE2E, TheTwoFactorUserSignsInWithItsCode) {
  DemoAtSignIn d;
  ASSERT_TRUE(d.ready());
  const XvfbDisplay& display = d.display;
  const TempDir& dir = d.dir;
  DemoRun& demo = d.demo;
  const WindowRect w = *d.opened.window;
  const std::string signed_in = demo.sign_in(d.opened, {}, {}, "totp-demo", "demo-password");
  ASSERT_TRUE(signed_in.empty()) << signed_in;

  OcrPage page;
  const OcrRegion window{w.x, w.y, w.width, w.height};
  ASSERT_TRUE(wait_for_text(display, dir, window, shows_text("Two-factor required"), page, "demo-two-factor"))
      << "the password was not taken for a two-factor sign-in; read:\n" << page.all() << demo.log_text();
  // The code field sits right under its label (the prompt above names the code too).
  const auto label = std::find_if(page.lines.begin(), page.lines.end(), [](const OcrBox& l) { return l.text == "6-digit code"; });
  ASSERT_NE(label, page.lines.end()) << page.all();
  const std::map<std::string, std::string> on_display{{"DISPLAY", display.name()}};
  move_pointer(display, label->x + 40, label->y + label->height + 16);
  run_capture({"xdotool", "click", "1"}, on_display);
  run_capture({"xdotool", "type", "--delay", "40", "--", "123456"}, on_display);
  ASSERT_TRUE(wait_for_text(display, dir, window, shows_text("123456"), page, "demo-two-factor-code")) << page.all();
  // "Verify and connect": the screen's widest deep-filled button.
  const auto shot = Screenshot::take(display);
  ASSERT_TRUE(shot);
  const ScreenLook look = look_at(*shot, w);
  ASSERT_GT(look.button_top, 0) << "no button on the two-factor screen";
  move_pointer(display, w.x + look.button.start + look.button.length / 2, w.y + look.button_top + look.button_height / 2);
  run_capture({"xdotool", "click", "1"}, on_display);
  EXPECT_TRUE(eventually([&] { return demo.log_text().find("RFB bounded scheduler active") != std::string::npos; }))
      << "no session after the code; read:\n" << page.all() << demo.log_text() << demo.output();
}

}  // namespace
}  // namespace qm::native::test
