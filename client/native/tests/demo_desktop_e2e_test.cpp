// The README's demo as a new user meets it: a terminal and a clock on the remote desktop,
// a sign-in whose Return (before the click on Connect) changes nothing, a session that
// covers the screen, and a command typed into the terminal through the client.

#include <gtest/gtest.h>

#include "client/native/testing/demo_run.hpp"
#include "client/native/testing/helper_process.hpp"
#include "client/native/testing/openbox.hpp"
#include "client/native/testing/x11_harness.hpp"

namespace qm::native::test {
namespace {

TEST(DemoDesktopE2E, SignInGoesFullScreenAndTheTerminalTakesTyping) {
  TempDir dir;
  XvfbDisplay display;
  ASSERT_TRUE(display.ok());
  Openbox wm(display, dir.path());
  ASSERT_TRUE(wm.ok()) << read_text(dir.sub("wm.txt"));
  DemoRun demo(display, dir, {{"QM_DEMO_DESKTOP_APPS", "1"}});
  ASSERT_TRUE(demo.wait_ready()) << demo.output();
  const std::string xvnc = demo.xvnc();
  std::string tree;
  ASSERT_TRUE(eventually([&] {
    tree = run_capture({"xwininfo", "-display", xvnc, "-root", "-tree"}).value_or("");
    return tree.find("\"xterm\"") != std::string::npos && tree.find("\"xclock\"") != std::string::npos;
  })) << "no terminal and clock on the demo desktop:\n" << tree;

  OpenedWindow opened = open_at(display, ScreenKind::SignIn);
  ASSERT_TRUE(opened.ok()) << opened.failure() << "\n" << demo.output();
  auto& w = opened.window;
  const std::string signed_in = demo.sign_in(opened, shot_path("demo-desktop-signin"), "Return");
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
  const std::string typed = dir.sub("typed.txt");
  run_capture({"xdotool", "type", "--delay", "60", "--", "echo typed-through-the-client >" + typed}, on_display);
  run_capture({"xdotool", "key", "Return"}, on_display);
  EXPECT_TRUE(eventually([&] { return read_text(typed) == "typed-through-the-client\n"; }))
      << "the terminal wrote \"" << read_text(typed) << "\"";
}

}  // namespace
}  // namespace qm::native::test
