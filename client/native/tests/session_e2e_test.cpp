// The main road, end to end, launched as the README's demo runs it (scripts/demo-run on
// this build: a real Xvnc, the stand-in service bridged to it, the client) on an Xvfb
// with a window manager, so full screen is real; xev on the Xvnc display is the
// workspace's own witness. A user signs in through the window, sees the
// Xvnc desktop, clicks, scrolls, types and copies into it, resizes the window and
// disconnects with Ctrl+Alt+Shift+Q.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "client/native/testing/child_exec.hpp"
#include "client/native/testing/demo_run.hpp"
#include "client/native/testing/helper_process.hpp"
#include "client/native/testing/openbox.hpp"
#include "client/native/testing/x11_harness.hpp"

namespace qm::native::test {
namespace {

namespace asio = boost::asio;

// The size of a display's screen, from xdpyinfo.
std::optional<std::pair<int, int>> screen_size(const std::string& display, const std::string& scratch) {
  std::string out = run_to_end({"xdpyinfo", "-display", display}, {}, scratch);
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(dimensions:\s+(\d+)x(\d+) pixels)"))) return std::nullopt;
  return std::pair{std::stoi(m[1]), std::stoi(m[2])};
}

// One X event as xev printed it.
struct XEvent {
  std::string kind;  // "KeyPress", "ButtonPress", ...
  int x = 0, y = 0;
  unsigned state = 0;
  unsigned button = 0;
  unsigned long keysym = 0;
  std::string text;  // what XmbLookupString made of a key
};

std::vector<XEvent> parse_xev(const std::string& log) {
  std::vector<XEvent> out;
  std::istringstream in(log);
  std::string line;
  const std::regex head(R"(^(\w+) event, serial)");
  const std::regex pos(R"(\((-?\d+),(-?\d+)\), root:)");
  const std::regex state(R"(state 0x([0-9a-f]+), (?:keycode \d+ \(keysym 0x([0-9a-f]+)|button (\d+)))");
  const std::regex mb(R"re(XmbLookupString gives \d+ bytes: (?:\([0-9a-f ]*\) "(.*)")?)re");
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, head)) {
      out.push_back({m[1]});
      continue;
    }
    if (out.empty()) continue;
    XEvent& e = out.back();
    if (std::regex_search(line, m, pos)) {
      e.x = std::stoi(m[1]);
      e.y = std::stoi(m[2]);
    }
    if (std::regex_search(line, m, state)) {
      e.state = static_cast<unsigned>(std::stoul(m[1], nullptr, 16));
      if (m[2].matched) e.keysym = std::stoul(m[2], nullptr, 16);
      if (m[3].matched) e.button = static_cast<unsigned>(std::stoul(m[3]));
    }
    if (std::regex_search(line, m, mb) && m[1].matched) e.text = m[1];
  }
  return out;
}

TEST(SessionE2E, SignInWorkInTheRemoteDesktopResizeAndDisconnect) {
  TempDir dir;

  // The user's display, with a window manager.
  XvfbDisplay display;
  ASSERT_TRUE(display.ok());
  Openbox wm(display, dir.path(), /*full_screen_key=*/true);

  // The demo: Xvnc, the stand-in on a free broker port, and the client on our display
  // with folders of its own.
  DemoRun demo(display, dir);
  ASSERT_TRUE(demo.wait_ready()) << demo.output();
  const std::string xvnc_name = demo.xvnc();
  run_to_end({"xsetroot", "-display", xvnc_name, "-mod", "7", "5", "-fg", "#c81e32", "-bg", "#3060a0"}, {},
             dir.sub("xsetroot.txt"));
  Proc xev({"xev", "-display", xvnc_name, "-root"}, {{"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}}, dir.sub("xev.txt"));
  // Something no shift of the pattern can match, away from where the test points and types.
  Proc note({"xmessage", "-display", xvnc_name, "-geometry", "+880+560", "Quillmarsh end-to-end"}, {},
            dir.sub("xmessage.txt"));
  auto log_text = [&] { return demo.log_text(); };
  auto wait_for_log = [&](const std::string& needle, std::chrono::milliseconds limit) {
    return eventually([&] { return log_text().find(needle) != std::string::npos; }, limit);
  };

  // Signing in through the window.
  OpenedWindow opened = open_at(display, ScreenKind::SignIn);
  ASSERT_TRUE(opened.ok()) << opened.failure() << "\n" << demo.output();
  auto& w = opened.window;
  const std::map<std::string, std::string> on_display{{"DISPLAY", display.name()}};
  auto& shot = opened.shot;
  const std::string signed_in = demo.sign_in(opened, shot_path("session-signin"));
  ASSERT_TRUE(signed_in.empty()) << signed_in;
  ASSERT_TRUE(wait_for_log("RFB bounded scheduler active", std::chrono::seconds(30)))
      << log_text() << "\n(" << shot_path("session-signin") << ")";

  // This screen: the window covers the display, the remote desktop follows its size, and
  // the window shows exactly the Xvnc screen (one remote pixel per window pixel).
  ASSERT_TRUE(eventually([&] {
    auto g = window_geometry(display.name(), w->id);
    return g && g->width == 1280 && g->height == 1024;
  })) << "the session window did not go full screen";
  ASSERT_TRUE(eventually([&] {
    return screen_size(xvnc_name, dir.sub("dpy.txt")) == std::optional(std::pair{1280, 1024});
  })) << "Xvnc did not take the window's size: " << read_text(dir.sub("dpy.txt"));
  std::string metric;
  const bool same = eventually(
      [&] {
        run_to_end({"import", "-display", display.name(), "-window", "root", shot_path("session-client")}, {},
                   dir.sub("import1.txt"));
        run_to_end({"import", "-display", xvnc_name, "-window", "root", shot_path("session-xvnc")}, {},
                   dir.sub("import2.txt"));
        metric = run_to_end({"compare", "-metric", "AE", shot_path("session-client"), shot_path("session-xvnc"),
                             shot_path("session-diff")},
                            {}, dir.sub("compare.txt"));
        return metric.rfind("0", 0) == 0 && metric.find_first_not_of("0 \n\r") == std::string::npos;
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(same) << "pixels differing: " << metric << " (" << shot_path("session-diff") << ")";

  // Ctrl+Alt+Shift+Z shows the zoom and display controls at the top right: one row, with
  // the current mode ("Sharp Text") on amber.
  w = window_geometry(display.name(), w->id);
  ASSERT_TRUE(w.has_value());
  run_capture({"xdotool", "key", "ctrl+alt+shift+z"}, on_display);
  const Rgb amber{0xb7, 0x83, 0x2f};
  ASSERT_TRUE(eventually([&] {
    shot = Screenshot::take(display, shot_path("session-controls"));
    return shot && count_colour(*shot, *w, w->width - 700, 12, w->width - 12, 60, amber, 8) > 200;
  })) << "no zoom and display controls: " << shot_path("session-controls");
  run_capture({"xdotool", "key", "ctrl+alt+shift+z"}, on_display);
  ASSERT_TRUE(eventually([&] {
    shot = Screenshot::take(display);
    return shot && count_colour(*shot, *w, w->width - 700, 12, w->width - 12, 60, amber, 8) == 0;
  })) << "the controls stayed";

  // The demo offers a small download after sign-in: it lands in the downloads folder, and
  // Ctrl+Alt+Shift+F shows the transfers drawer in the bottom-right corner (its amber
  // "Upload files" button and outline), then hides it again.
  const std::string downloaded = demo.root() + "/home/Downloads/welcome-to-quillmarsh.txt";
  // Its name is taken by an empty file first, and the whole download renamed onto it.
  const auto welcome_arrived = [&] {
    return read_text(downloaded).find("Welcome to your Quillmarsh workspace.") != std::string::npos;
  };
  EXPECT_TRUE(eventually(welcome_arrived, std::chrono::seconds(40)))
      << "the demo download did not arrive: \"" << read_text(downloaded) << "\"";
  run_capture({"xdotool", "key", "ctrl+alt+shift+f"}, on_display);
  ASSERT_TRUE(eventually([&] {
    shot = Screenshot::take(display, shot_path("session-transfers"));
    return shot && count_colour(*shot, *w, w->width - 700, w->height - 300, w->width - 12, w->height - 12, amber, 8) > 200;
  })) << "no transfers drawer: " << shot_path("session-transfers");
  run_capture({"xdotool", "key", "ctrl+alt+shift+f"}, on_display);
  ASSERT_TRUE(eventually([&] {
    shot = Screenshot::take(display);
    return shot && count_colour(*shot, *w, w->width - 700, w->height - 300, w->width - 12, w->height - 12, amber, 8) == 0;
  })) << "the transfers drawer stayed";

  // Pointer: a click and a wheel notch at a place in the window land at the same place
  // on the remote desktop.
  // Bare desktop, away from the demo's terminal (which would take the clicks and keys).
  run_capture({"xdotool", "mousemove", "--sync", "1001", "703"}, on_display);
  run_capture({"xdotool", "click", "1"}, on_display);
  run_capture({"xdotool", "click", "4"}, on_display);
  run_capture({"xdotool", "click", "5"}, on_display);
  ASSERT_TRUE(eventually([&] {
    int buttons = 0;
    for (const auto& e : parse_xev(read_text(dir.sub("xev.txt")))) {
      if (e.kind == "ButtonPress" && e.x == 1001 && e.y == 703 && (e.button == 1 || e.button == 4 || e.button == 5)) {
        buttons |= 1 << e.button;
      }
    }
    return buttons == ((1 << 1) | (1 << 4) | (1 << 5));
  })) << read_text(dir.sub("xev.txt"));

  // Typed text, one character at a time; xdotool rebinds a spare key for characters the
  // test display's keymap lacks, and a character lost to that rebinding is typed again.
  // What the workspace saw typed: key presses of text only, no modifier keys, and nothing
  // pressed with Ctrl or Alt (the shortcuts above reach the workspace too).
  std::vector<unsigned long> keysyms;
  auto seen_typed = [&] {
    std::string seen;
    keysyms.clear();
    for (const auto& e : parse_xev(read_text(dir.sub("xev.txt")))) {
      if (e.kind != "KeyPress" || (e.keysym >= 0xFF00 && e.keysym <= 0xFFFF) || (e.state & 0xC) != 0) continue;
      seen += e.text;
      keysyms.push_back(e.keysym);
    }
    return seen;
  };
  const std::string typed = "Hello \xC3\xA9\xE2\x82\xAC \xE4\xB8\x96\xE7\x95\x8C";
  const std::vector<std::string> chars = {"H", "e", "l", "l", "o", " ", "\xC3\xA9", "\xE2\x82\xAC", " ",
                                          "\xE4\xB8\x96", "\xE7\x95\x8C"};
  std::string so_far;
  for (const std::string& ch : chars) {
    so_far += ch;
    bool arrived = false;
    for (int attempt = 0; attempt < 4 && !arrived; ++attempt) {
      run_capture({"xdotool", "type", "--delay", "120", "--", ch}, on_display);
      arrived = eventually([&] { return seen_typed() == so_far; }, std::chrono::seconds(5));
    }
    ASSERT_TRUE(arrived) << "the workspace never saw " << ch << " (it saw \"" << seen_typed() << "\")";
  }
  ASSERT_EQ(seen_typed(), typed);
  // é is its Latin-1 keysym; the rest outside Latin-1 arrive as Unicode keysyms (Xvnc
  // may map the euro to its legacy keysym).
  EXPECT_EQ(keysyms, (std::vector<unsigned long>{0x48, 0x65, 0x6C, 0x6C, 0x6F, 0x20, 0xE9,
                                                 keysyms.size() > 7 ? keysyms[7] : 0, 0x20, 0x1004E16, 0x100754C}));
  ASSERT_GT(keysyms.size(), 7u);
  EXPECT_TRUE(keysyms[7] == 0x10020AC || keysyms[7] == 0x20AC) << std::hex << keysyms[7];

  // Ctrl+C: Control_L, then c with the control state.
  run_capture({"xdotool", "key", "ctrl+c"}, on_display);
  ASSERT_TRUE(eventually([&] {
    auto events = parse_xev(read_text(dir.sub("xev.txt")));
    for (std::size_t i = 1; i < events.size(); ++i) {
      if (events[i].kind == "KeyPress" && events[i].keysym == 0x63 && (events[i].state & 0x4) != 0) {
        for (std::size_t j = 0; j < i; ++j) {
          if (events[j].kind == "KeyPress" && events[j].keysym == 0xFFE3) return true;
        }
      }
    }
    return false;
  })) << read_text(dir.sub("xev.txt"));

  // Out of full screen and resized: the remote desktop follows the window.
  ASSERT_TRUE(eventually([&] { return wm_full_screen(display.name(), w->id); }))
      << "the window manager never marked the window full screen";
  run_capture({"xdotool", "key", "super+F11"}, on_display);
  ASSERT_TRUE(eventually([&] {
    if (wm_full_screen(display.name(), w->id)) return false;
    auto g = window_geometry(display.name(), w->id);
    return g && g->width < 1280;
  })) << "the window manager kept the window full screen";
  run_capture({"xdotool", "windowsize", "--sync", w->id, "1000", "700"}, on_display);
  EXPECT_TRUE(eventually([&] {
    return screen_size(xvnc_name, dir.sub("dpy.txt")) == std::optional(std::pair{1000, 700});
  })) << "Xvnc stayed at " << read_text(dir.sub("dpy.txt"));

  // The perf metrics event, with its 23 fields.
  ASSERT_TRUE(wait_for_log("perf metrics", std::chrono::seconds(40))) << log_text();
  {
    const std::string log = log_text();
    const std::size_t at = log.find("perf metrics ");
    const std::string line = log.substr(at, log.find('\n', at) - at);
    std::regex field(R"( ([a-z_]+)=)");
    EXPECT_EQ(std::distance(std::sregex_iterator(line.begin(), line.end(), field), std::sregex_iterator()), 23)
        << line;
    EXPECT_NE(line.find(" texture_upload_us="), std::string::npos) << line;
  }

  // Ctrl+Alt+Shift+Q: the ended screen in the windowed sign-in size, and the session is
  // over for the workspace too (the stand-in closed its connection to the Xvnc).
  run_capture({"xdotool", "key", "ctrl+alt+shift+q"}, on_display);
  ASSERT_TRUE(eventually([&] {
    auto g = window_geometry(display.name(), w->id);
    if (!g || g->width != 520 || g->height != 700) return false;
    shot = Screenshot::take(display, shot_path("session-ended"));
    return shot && look_at(*shot, *g).kind == ScreenKind::EndedSignedOut;
  })) << "no signed-out screen: " << shot_path("session-ended");
  EXPECT_TRUE(eventually([&] {
    return read_text(dir.sub("demo-logs/xvnc.log")).find("Connections: closed") != std::string::npos;
  })) << read_text(dir.sub("demo-logs/xvnc.log"));

  // Closing the window ends the client, and with it the demo.
  auto pid = run_capture({"xdotool", "getwindowpid", w->id}, on_display);
  ASSERT_TRUE(pid.has_value());
  const pid_t client_pid = static_cast<pid_t>(std::atoi(pid->c_str()));
  ASSERT_GT(client_pid, 0);
  ::kill(client_pid, SIGTERM);
  EXPECT_TRUE(eventually([&] { return ::kill(client_pid, 0) != 0; })) << "the client did not end";
  const std::string log = log_text();
  EXPECT_EQ(log.find("client panic"), std::string::npos) << log;
  EXPECT_EQ(log.find("demo-password"), std::string::npos) << "the password never reaches the log";
}

}  // namespace
}  // namespace qm::native::test
