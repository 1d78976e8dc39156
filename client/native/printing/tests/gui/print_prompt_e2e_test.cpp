// The print prompt end to end, as the demo runs it (scripts/demo-run with its print job)
// on an Xvfb with a window manager, with a private CUPS scheduler as this computer's
// printing: the user signs in, the workspace's job brings up the prompt, Print pressed
// with xdotool puts the document on the printer with the job's choices. Without any
// printer the prompt's Print is drawn disabled.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "client/native/testing/demo_run.hpp"
#include "client/native/testing/helper_process.hpp"
#include "client/native/testing/openbox.hpp"
#include "client/native/testing/x11_harness.hpp"
#include "client/native/testing/private_cups.hpp"

namespace qm::native::test {
namespace {

// The prompt's Print button: the one `fill` (deep when enabled) in the middle of the
// window (the prompt is centred there). Its label splits the fill on most rows, so a row
// counts when it has a run of 30 pixels or more; text alone never makes runs that long.
// Window-relative centre, or none.
std::optional<std::pair<int, int>> print_button(const Screenshot& shot, const WindowRect& w, Rgb fill = kDeep) {
  int first = -1, last = -1, left = w.width, right = 0;
  for (int y = std::max(0, w.height / 2 - 210); y < std::min(w.height, w.height / 2 + 210); ++y) {
    for (const Span& s : row_runs(shot, w, y, fill, 4)) {
      if (s.length < 30 || s.start < w.width / 2 - 220 || s.start + s.length > w.width / 2 + 220) continue;
      if (first < 0) first = y;
      last = y;
      left = std::min(left, s.start);
      right = std::max(right, s.start + s.length);
    }
  }
  if (first < 0 || last - first < 3 || last - first > 40 || right - left < 80 || right - left > 160) return std::nullopt;
  return std::pair{(left + right) / 2, (first + last) / 2};
}

TEST(PrintPromptE2E, AJobFromTheWorkspaceIsPrintedFromThePrompt) {
  testing::PrivateCups cups;
  ASSERT_TRUE(cups.ready()) << cups.log();
  TempDir dir;
  XvfbDisplay display;
  ASSERT_TRUE(display.ok());
  Openbox wm(display, dir.path());

  DemoRun demo(display, dir, {{"QM_DEMO_PRINT_JOB", "1"}, {"CUPS_SERVER", cups.server()}});
  ASSERT_TRUE(demo.wait_ready()) << demo.output();
  auto log_text = [&] { return demo.log_text(); };

  OpenedWindow opened = open_at(display, ScreenKind::SignIn);
  ASSERT_TRUE(opened.ok()) << opened.failure() << "\n" << demo.output();
  auto& w = opened.window;
  auto& shot = opened.shot;
  const std::map<std::string, std::string> on_display{{"DISPLAY", display.name()}};
  const std::string signed_in = demo.sign_in(opened, shot_path("print-signin"));
  ASSERT_TRUE(signed_in.empty()) << signed_in;
  auto click = [&](int x, int y) {
    move_pointer(display, w->x + x, w->y + y);
    run_capture({"xdotool", "click", "1"}, on_display);
  };
  ASSERT_TRUE(eventually([&] { return log_text().find("announcing local printers") != std::string::npos; },
                         std::chrono::seconds(60)))
      << log_text();

  // The workspace's job brings up the prompt.
  std::optional<std::pair<int, int>> button;
  ASSERT_TRUE(eventually([&] {
    if (auto g = window_geometry(display.name(), w->id)) w = g;
    shot = Screenshot::take(display, shot_path("print-prompt"));
    button = shot ? print_button(*shot, *w) : std::nullopt;
    return button.has_value();
  }, std::chrono::seconds(60))) << "no print prompt (" << shot_path("print-prompt") << ")\n" << log_text();

  const auto before = cups.printed().size();
  click(button->first, button->second);
  ASSERT_TRUE(eventually([&] { return log_text().find("Quillmarsh print submitted") != std::string::npos; },
                         std::chrono::seconds(60)))
      << log_text();
  ASSERT_TRUE(cups.wait_printed(before + 1)) << cups.log();
  const auto printed = cups.printed();
  ASSERT_EQ(printed.size(), before + 1);
  EXPECT_EQ(printed.back().document.rfind("%PDF-1.4\n", 0), 0u);
  EXPECT_EQ(printed.back().sides(), "one-sided");
  EXPECT_EQ(printed.back().media_size(), "21000x29700");
  EXPECT_EQ(printed.back().job_name(), "Quillmarsh test page");
  // The job has left the board: the prompt is gone.
  EXPECT_TRUE(eventually([&] {
    shot = Screenshot::take(display, shot_path("print-prompt-after"));
    return shot && !print_button(*shot, *w);
  }, std::chrono::seconds(30)));
}

// Without a printer Print can do nothing, and it looks it: its fill is the deep green of
// an enabled Print faded into the window's background by the theme's disabled alpha.
TEST(PrintPromptE2E, WithoutPrintersPrintLooksDisabled) {
  TempDir dir;
  XvfbDisplay display;
  ASSERT_TRUE(display.ok());
  Openbox wm(display, dir.path());
  // A scheduler that is not there: the computer has no printers.
  DemoRun demo(display, dir, {{"QM_DEMO_PRINT_JOB", "1"}, {"CUPS_SERVER", dir.sub("no-cups.sock")}});
  ASSERT_TRUE(demo.wait_ready()) << demo.output();
  OpenedWindow opened = open_at(display, ScreenKind::SignIn);
  ASSERT_TRUE(opened.ok()) << opened.failure() << "\n" << demo.output();
  auto& w = opened.window;
  auto& shot = opened.shot;
  const std::string signed_in = demo.sign_in(opened, shot_path("print-none-signin"));
  ASSERT_TRUE(signed_in.empty()) << signed_in;

  constexpr float kDisabledAlpha = 0.6f;  // ImGui's, which the theme keeps
  auto faded = [&](std::uint8_t fg, std::uint8_t bg) {
    return static_cast<std::uint8_t>(std::lround(fg * kDisabledAlpha + bg * (1.0f - kDisabledAlpha)));
  };
  const Rgb disabled{faded(kDeep.r, kPaper.r), faded(kDeep.g, kPaper.g), faded(kDeep.b, kPaper.b)};
  std::optional<std::pair<int, int>> button;
  ASSERT_TRUE(eventually([&] {
    if (auto g = window_geometry(display.name(), w->id)) w = g;
    shot = Screenshot::take(display, shot_path("print-prompt-disabled"));
    button = shot ? print_button(*shot, *w, disabled) : std::nullopt;
    return button.has_value();
  }, std::chrono::seconds(60))) << "no print prompt with a faded Print (" << shot_path("print-prompt-disabled") << ")\n"
                                << demo.log_text();
  EXPECT_FALSE(print_button(*shot, *w)) << "a Print filled as if enabled";
  const Rgb fill = shot->at(w->x + button->first - 45, w->y + button->second);
  EXPECT_TRUE(near(fill, disabled, 4)) << to_string(fill);
  EXPECT_FALSE(near(fill, kDeep, 60)) << to_string(fill);
}

}  // namespace
}  // namespace qm::native::test
