// The print prompt end to end, as the demo runs it (scripts/demo-run with its print job)
// on an Xvfb with a window manager, with a private CUPS scheduler as this computer's
// printing: the user signs in, the workspace's job brings up the prompt, Print pressed
// with xdotool puts the document on the printer with the job's choices.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "client/native/testing/helper_process.hpp"
#include "client/native/testing/openbox.hpp"
#include "client/native/testing/x11_harness.hpp"
#include "client/native/platform/tests/support/private_cups.hpp"

namespace qm::native::test {
namespace {

// The prompt's Print button: the one deep fill in the middle of the window (the prompt
// is centred there). Its label splits the fill on most rows, so a row counts when it has
// a deep run of 30 pixels or more; text alone never makes runs that long. Window-relative
// centre, or none.
std::optional<std::pair<int, int>> print_button(const Screenshot& shot, const WindowRect& w) {
  int first = -1, last = -1, left = w.width, right = 0;
  for (int y = std::max(0, w.height / 2 - 210); y < std::min(w.height, w.height / 2 + 210); ++y) {
    for (const Span& s : row_runs(shot, w, y, kDeep, 4)) {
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
  ScratchDir dir;
  const std::string bin = std::getenv("QM_BINARY_DIR") ? std::getenv("QM_BINARY_DIR") : ".";
  const std::string source = std::getenv("QM_SOURCE_DIR") ? std::getenv("QM_SOURCE_DIR") : ".";
  XvfbDisplay display;
  ASSERT_TRUE(display.ok());
  Openbox wm(display, dir.path());

  const std::uint16_t broker_port = free_port();
  const std::string root = dir.sub("client");
  write_text(root + "/config/quillmarsh/settings.json",
             "{\n  \"downloads_dir\": null,\n  \"suppress_v1_features_on_startup\": true\n}");
  auto demo_env = client_env(display, root);
  demo_env["QM_DEMO_BROKER_PORT"] = std::to_string(broker_port);
  demo_env["QM_DEMO_LOG_DIR"] = dir.sub("demo-logs");
  demo_env["QM_DEMO_PRINT_JOB"] = "1";
  demo_env["CUPS_SERVER"] = cups.server();
  Proc demo({source + "/scripts/demo-run", bin}, demo_env, dir.sub("demo.txt"), true);
  ASSERT_TRUE(wait_until([&] { return read_text(dir.sub("demo.txt")).find("demo: sign in with") != std::string::npos; },
                         std::chrono::seconds(60)))
      << read_text(dir.sub("demo.txt"));
  auto log_text = [&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root + "/state/Quillmarsh/logs", ec)) return read_text(e.path().string());
    return std::string();
  };

  OpenedWindow opened = open_at(display, ScreenKind::SignIn);
  ASSERT_TRUE(opened.ok()) << opened.failure() << "\n" << read_text(dir.sub("demo.txt"));
  auto& w = opened.window;
  auto& shot = opened.shot;
  const ScreenLook& look = opened.look;
  const std::map<std::string, std::string> on_display{{"DISPLAY", display.name()}};
  auto click = [&](int x, int y) {
    run_capture({"xdotool", "mousemove", "--sync", std::to_string(w->x + x), std::to_string(w->y + y)}, on_display);
    run_capture({"xdotool", "click", "1"}, on_display);
  };
  auto type = [&](const std::string& text) { run_capture({"xdotool", "type", "--delay", "40", "--", text}, on_display); };
  auto fields = field_centres(*shot, *w, 100, look.button_top);
  ASSERT_GE(fields.size(), 3u);
  ASSERT_TRUE(select_field_text(display, *w, w->width / 2, fields[0])) << "the server field's text was not selected";
  type("http://127.0.0.1:" + std::to_string(broker_port));
  click(w->width / 2, fields[1]);
  type("demo");
  click(w->width / 2, fields[2]);
  type("demo-password");
  Screenshot::take(display, shot_path("print-signin"));
  click(look.button.start + look.button.length / 2, look.button_top + look.button_height / 2);
  ASSERT_TRUE(wait_until([&] { return log_text().find("announcing local printers") != std::string::npos; },
                         std::chrono::seconds(60)))
      << log_text();

  // The workspace's job brings up the prompt.
  std::optional<std::pair<int, int>> button;
  ASSERT_TRUE(wait_until([&] {
    if (auto g = window_geometry(display.name(), w->id)) w = g;
    shot = Screenshot::take(display, shot_path("print-prompt"));
    button = shot ? print_button(*shot, *w) : std::nullopt;
    return button.has_value();
  }, std::chrono::seconds(60))) << "no print prompt (" << shot_path("print-prompt") << ")\n" << log_text();

  const auto before = cups.printed().size();
  click(button->first, button->second);
  ASSERT_TRUE(wait_until([&] { return log_text().find("Quillmarsh print submitted") != std::string::npos; },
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
  EXPECT_TRUE(wait_until([&] {
    shot = Screenshot::take(display, shot_path("print-prompt-after"));
    return shot && !print_button(*shot, *w);
  }, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace qm::native::test
