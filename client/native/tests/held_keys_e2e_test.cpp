// Keys held in the real client as its session ends, against a workspace served by x11vnc,
// which keeps a departing client's keys down: whatever ends the session (Ctrl+Alt+Shift+Q,
// the palette's "Disconnect", the window closed, the client told to quit), the keys the
// workspace saw go down go up before the link is shut, so the workspace's display has no
// key down afterwards. The stand-in bridges channel 1 to x11vnc and records what the
// client sent; the keys are held through XTEST (xdotool) on the client's display.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/core/testing/xvnc.hpp"
#include "client/native/testing/openbox.hpp"
#include "client/native/testing/rfb_client_messages.hpp"
#include "client/native/testing/screen_text.hpp"
#include "client/native/testing/x11_harness.hpp"
#include "server/workspace-sim/mux_server.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"
#include "server/workspace-sim/workspace_sim.hpp"

// Last: its macros (None, Bool, Status) would clash with the names above.
#include <X11/Xlib.h>

namespace qm::native::test {
namespace {

using namespace std::chrono_literals;

// Keycodes of the evdev keyboard map Xvfb uses.
constexpr int kCtrlKey = 37, kShiftKey = 50, kAltKey = 64, kPKey = 33, kQKey = 24, kZeroKey = 19;
constexpr std::uint32_t kControlL = 0xFFE3;

// Asks the window to close as a window manager's close button does.
bool send_delete_window(const std::string& display, const std::string& window_id) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = static_cast<Window>(std::stoul(window_id));
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(d, e.xclient.window, False, NoEventMask, &e) != 0;
  XFlush(d);
  XCloseDisplay(d);
  return sent;
}

enum class Ending { Shortcut, PaletteButton, WindowClosed, Quit };

class HeldKeysE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok());
    ASSERT_TRUE(wm_.ok());
    ASSERT_TRUE(workspace_.ok());
    ASSERT_TRUE(x11vnc_.ok()) << "x11vnc did not start";
    // Keys held by the test must not repeat: every press the workspace gets is one made here.
    ASSERT_TRUE(run_capture({"xset", "-display", display_.name(), "r", "off"}));
    sim::MuxServerOptions o;
    o.welcome = sim::welcome_json({}, 1280, 1024);
    o.rfb_bridge = "127.0.0.1:" + std::to_string(x11vnc_.port());
    stand_in_ = simtest::start_sim_with_mux(std::move(o));
  }

  std::vector<int> workspace_keys() const { return qm::testing::keys_down_on(workspace_.name()).value_or(std::vector<int>{-1}); }

  // What each connection the stand-in bridged sent.
  std::map<std::uint64_t, RfbClientMessages> sent() const {
    std::map<std::uint64_t, RfbClientMessages> streams;
    for (const sim::MuxFrameRecord& r : stand_in_.mux->received()) {
      if (r.channel == 1) streams[r.connection].feed(r.payload);
    }
    return streams;
  }

  // The KeyEvents of each connection, as "0xFFE3 down" lines.
  std::map<std::uint64_t, std::vector<std::string>> sent_keys() const {
    const std::map<std::uint64_t, RfbClientMessages> streams = sent();
    std::map<std::uint64_t, std::vector<std::string>> out;
    for (const auto& [connection, s] : streams) {
      for (const RfbKeyEvent& k : s.keys()) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "0x%X %s", k.keysym, k.down ? "down" : "up");
        out[connection].push_back(buf);
      }
    }
    return out;
  }

  void xdotool(std::vector<std::string> args) const {
    args.insert(args.begin(), "xdotool");
    run_capture(args, {{"DISPLAY", display_.name()}});
  }

  // Ctrl+0 resets the zoom, and a click with Ctrl still held after it is a Ctrl+click in
  // the workspace: Ctrl is down there when the button goes down, and goes up only as it
  // is let go; no 0 goes out.
  void ctrl_zero_then_ctrl_click() {
    xdotool({"keydown", std::to_string(kCtrlKey), "key", std::to_string(kZeroKey), "click", "1", "keyup",
             std::to_string(kCtrlKey)});
    std::vector<RfbKeyEvent> keys;
    std::optional<std::size_t> keys_at_click;
    const bool seen = eventually([&] {
      const auto streams = sent();
      if (streams.empty()) return false;
      const RfbClientMessages& s = streams.rbegin()->second;
      keys = s.keys();
      keys_at_click.reset();
      for (std::size_t i = 0; i < s.pointers().size() && !keys_at_click; ++i) {
        if (s.pointers()[i].buttons & 1) keys_at_click = s.keys_before_pointer()[i];
      }
      return keys_at_click && !keys.empty() && keys.back() == RfbKeyEvent{false, kControlL};
    });
    ASSERT_TRUE(seen) << "no click and Ctrl release reached the workspace";
    EXPECT_EQ(keys, (std::vector<RfbKeyEvent>{{true, kControlL}, {false, kControlL}}));
    EXPECT_EQ(*keys_at_click, 1u) << "the click did not come with Ctrl down";
    EXPECT_TRUE(eventually([&] { return workspace_keys().empty(); }));
  }

  // One session, ended the given way with Ctrl, Alt and Shift held in the client's window.
  void end_with_keys_held(Ending ending, const std::string& name, bool ctrl_click_first = false) {
    SCOPED_TRACE(name);
    const std::string root = dir_.sub(name);
    std::filesystem::create_directories(root);
    write_v1_features_seen(root);
    ClientRun client(display_, root);
    OpenedWindow opened = client.open_at_sign_in();
    ASSERT_TRUE(opened.ok()) << opened.failure();
    const std::string failed = client.sign_in(opened, stand_in_.sim->http_url(), "demo", "demo-password");
    ASSERT_TRUE(failed.empty()) << failed;
    ASSERT_TRUE(client.wait_for_log("RFB bounded scheduler active", 60s)) << client.log_text();
    const std::optional<WindowRect> w = wait_for_full_screen(display_, *opened.window);
    ASSERT_TRUE(w) << "the session window did not cover the display";
    // Over the view, which then has the keyboard.
    move_pointer(display_, w->x + 900, w->y + 700);
    ASSERT_TRUE(workspace_keys().empty()) << "keys were down in the workspace before the session";
    if (ctrl_click_first) ctrl_zero_then_ctrl_click();

    xdotool({"keydown", std::to_string(kCtrlKey), "keydown", std::to_string(kAltKey), "keydown",
             std::to_string(kShiftKey)});
    ASSERT_TRUE(eventually([&] { return workspace_keys().size() == 3; }))
        << "the workspace never had the three modifiers down: " << ::testing::PrintToString(workspace_keys());

    switch (ending) {
      case Ending::Shortcut: xdotool({"key", std::to_string(kQKey)}); break;
      case Ending::PaletteButton: {
        xdotool({"key", std::to_string(kPKey)});
        // The palette's buttons sit in the rows between its lines "Hidden controls ..."
        // and "Session features".
        OcrPage page;
        const OcrRegion region{w->x, w->y, w->width, w->height};
        std::optional<std::pair<int, int>> button;
        ASSERT_TRUE(wait_for_text(
            display_, dir_, region,
            [&](const OcrPage& p) {
              const OcrBox* actions = p.line_with("Hidden controls");
              const OcrBox* features = p.line_with("Session features");
              if (!actions || !features) return false;
              for (const OcrBox& word : p.words) {
                if (word.text == "Disconnect" && word.y > actions->y + actions->height && word.y < features->y) {
                  button = std::pair{word.centre_x() - w->x, word.centre_y() - w->y};
                }
              }
              return button.has_value();
            },
            page, "held-keys-palette"))
            << "no palette with its Disconnect button; read:\n" << page.all();
        client.click(*w, button->first, button->second);
        break;
      }
      case Ending::WindowClosed: ASSERT_TRUE(send_delete_window(display_.name(), w->id)); break;
      case Ending::Quit: ASSERT_TRUE(client.close_and_wait()); break;
    }

    EXPECT_TRUE(eventually([&] { return workspace_keys().empty(); }))
        << "keys left down in the workspace: " << ::testing::PrintToString(workspace_keys()) << "\n"
        << client.log_text();
    xdotool({"keyup", std::to_string(kShiftKey), "keyup", std::to_string(kAltKey), "keyup", std::to_string(kCtrlKey)});
    if (ending == Ending::WindowClosed) EXPECT_TRUE(client.close_and_wait());
    EXPECT_EQ(client.log_text().find("client panic"), std::string::npos);
  }

  XvfbDisplay display_;
  TempDir dir_;
  Openbox wm_{display_, dir_.path()};
  XvfbDisplay workspace_;
  qm::testing::X11vnc x11vnc_{workspace_.name()};
  simtest::SimWithMux stand_in_;
};

TEST_F(HeldKeysE2E, NoKeyStaysDownInTheWorkspaceHoweverTheSessionEnds) {
  end_with_keys_held(Ending::Shortcut, "shortcut", true);
  end_with_keys_held(Ending::PaletteButton, "palette");
  end_with_keys_held(Ending::WindowClosed, "window-closed");
  end_with_keys_held(Ending::Quit, "quit");

  // On the wire: each session's modifiers went down once and up once, and nothing else
  // reached the workspace (neither q nor p); the first session's Ctrl+click came before.
  const auto sessions = sent_keys();
  ASSERT_EQ(sessions.size(), 4u);
  for (auto [connection, keys] : sessions) {
    SCOPED_TRACE(connection);
    if (connection == sessions.begin()->first) keys.erase(keys.begin(), keys.begin() + 2);
    std::vector<std::string> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"0xFFE1 down", "0xFFE1 up", "0xFFE3 down", "0xFFE3 up", "0xFFE9 down",
                                                "0xFFE9 up"}));
    // Every release after every press.
    const auto first_up = std::find_if(keys.begin(), keys.end(), [](const std::string& k) { return k.ends_with(" up"); });
    EXPECT_EQ(first_up - keys.begin(), 3);
  }
}

}  // namespace
}  // namespace qm::native::test
