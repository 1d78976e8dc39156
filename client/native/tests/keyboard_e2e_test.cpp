// Keys through the real client in a real window, as the workspace gets them. The client's
// display (Xvfb with openbox) plays keys by their place on the keyboard (XTEST keycodes
// through xdotool), under the German, French and Russian layouts that setxkbmap sets; the
// stand-in, bridged to a real Xvnc, records the RFB KeyEvents that reach the workspace,
// and an xterm on that Xvnc writes each line typed into it to a file.
//
// Chords let go in either order, the focus lost mid-chord and the client's own shortcuts
// leave no key down in the workspace; AltGr types the characters it makes and is no Alt;
// ordinary typing on each layout gives the text a plain VNC viewer (xtigervncviewer) gives
// on the same keys.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "client/core/testing/xvnc.hpp"
#include "client/native/testing/openbox.hpp"
#include "client/native/testing/rfb_client_messages.hpp"
#include "client/native/testing/x11_harness.hpp"
#include "server/workspace-sim/mux_server.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"
#include "server/workspace-sim/workspace_sim.hpp"

namespace qm::native::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kControlL = 0xFFE3, kShiftL = 0xFFE1, kAltL = 0xFFE9, kHome = 0xFF50, kReturn = 0xFF0D;

// Keycodes of the evdev keyboard map Xvfb uses, by the key's place on a US keyboard.
constexpr int kCtrlKey = 37, kShiftKey = 50, kAltKey = 64, kAltGrKey = 108, kHomeKey = 110, kReturnKey = 36;

std::string line(bool down, std::uint32_t keysym) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%X %s", keysym, down ? "down" : "up");
  return buf;
}
std::string down(std::uint32_t keysym) { return line(true, keysym); }
std::string up(std::uint32_t keysym) { return line(false, keysym); }

// Each keysym pressed and released, as a typed character goes out.
std::vector<std::string> taps(const std::vector<std::uint32_t>& keysyms) {
  std::vector<std::string> out;
  for (std::uint32_t ks : keysyms) {
    out.push_back(down(ks));
    out.push_back(up(ks));
  }
  return out;
}
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Modifiers that change within one frame go out in the client's own order rather than the
// order they were pressed in: each run of modifier presses, or of releases, is compared
// sorted.
std::vector<std::string> canonical(std::vector<std::string> wire) {
  auto modifier = [](const std::string& l) { return l.starts_with("0xFFE"); };
  for (std::size_t i = 0; i < wire.size();) {
    std::size_t j = i;
    while (j < wire.size() && modifier(wire[j]) && modifier(wire[i]) &&
           wire[j].ends_with(" up") == wire[i].ends_with(" up")) {
      ++j;
    }
    std::sort(wire.begin() + static_cast<std::ptrdiff_t>(i), wire.begin() + static_cast<std::ptrdiff_t>(j));
    i = std::max(j, i + 1);
  }
  return wire;
}

// Presses and releases of keycodes, as xdotool's arguments.
std::vector<std::string> key_downs(std::initializer_list<int> codes) {
  std::vector<std::string> out;
  for (int c : codes) out.insert(out.end(), {"keydown", std::to_string(c)});
  return out;
}
std::vector<std::string> key_ups(std::initializer_list<int> codes) {
  std::vector<std::string> out;
  for (int c : codes) out.insert(out.end(), {"keyup", std::to_string(c)});
  return out;
}
std::vector<std::string> keys(std::initializer_list<int> codes) {
  std::vector<std::string> out;
  for (int c : codes) out.insert(out.end(), {"key", std::to_string(c)});
  return out;
}
std::vector<std::string> with_shift(int code) { return key_downs({kShiftKey}) + keys({code}) + key_ups({kShiftKey}); }

class KeyboardE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok());
    ASSERT_TRUE(wm_.ok());
    ASSERT_TRUE(xvnc_.ok());
    // A key held while the test takes the focus away must not repeat: every press the
    // workspace gets is one the test made.
    ASSERT_TRUE(run_capture({"xset", "-display", display_.name(), "r", "off"}));
    write_v1_features_seen(dir_.path());
    sim::MuxServerOptions o;
    o.welcome = sim::welcome_json({}, 1280, 1024);
    o.rfb_bridge = "127.0.0.1:" + std::to_string(xvnc_.port());
    stand_in_ = simtest::start_sim_with_mux(std::move(o));
    // Over the workspace's top left: a terminal that writes each line typed into it to a file.
    terminal_ = qm::testing::spawn_background({"env", "LC_ALL=C.UTF-8", "xterm", "-u8", "-geometry", "80x12+0+0", "-e",
                                               "sh", "-c", "exec cat > \"$0\"", typed_},
                                              xvnc_.display(), dir_.sub("xterm.txt"));
    ASSERT_GT(terminal_, 0);
    // A window on the client's display to take the focus from it.
    other_ = qm::testing::spawn_background({"xclock", "-geometry", "100x100+600+400"}, display_.name(),
                                           dir_.sub("xclock.txt"));
    ASSERT_GT(other_, 0);
  }

  void TearDown() override {
    if (terminal_ > 0) qm::testing::stop_process(terminal_);
    if (other_ > 0) qm::testing::stop_process(other_);
  }

  // Signs the demo user in and waits for the session to fill the display.
  std::string sign_in(ClientRun& client) {
    OpenedWindow opened = client.open_at_sign_in();
    if (!opened.ok()) return opened.failure();
    std::string failed = client.sign_in(opened, stand_in_.sim->http_url(), "demo", "demo-password");
    if (!failed.empty()) return failed;
    if (!client.wait_for_log("RFB bounded scheduler active", 60s)) return "no session: " + client.log_text();
    if (!eventually([&] {
          window_ = window_geometry(display_.name(), opened.window->id);
          return window_ && window_->width == 1280 && window_->height == 1024;
        })) {
      return "the session window did not take the screen";
    }
    return {};
  }

  // Every KeyEvent the workspace got, as lines.
  std::vector<std::string> received_keys() const {
    std::map<std::uint64_t, RfbClientMessages> streams;
    for (const sim::MuxFrameRecord& r : stand_in_.mux->received()) {
      if (r.channel == 1) streams[r.connection].feed(r.payload);
    }
    std::vector<std::string> out;
    for (const auto& [connection, s] : streams) {
      for (const RfbKeyEvent& k : s.keys()) out.push_back(line(k.down, k.keysym));
    }
    return out;
  }

  // Plays `args` with xdotool on the client's display, then the key `marker` (keycode),
  // and gives the KeyEvents the workspace got before the marker's: once the marker's press
  // and release are in, everything played before them is.
  std::vector<std::string> play(const std::vector<std::string>& args, int marker, std::uint32_t marker_keysym) {
    const std::size_t before = received_keys().size();
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"key", std::to_string(marker)});
    run_capture(argv, {{"DISPLAY", display_.name()}});
    std::vector<std::string> got;
    const bool arrived = eventually([&] {
      got = received_keys();
      got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(std::min(before, got.size())));
      return got.size() >= 2 && got[got.size() - 2] == down(marker_keysym) && got.back() == up(marker_keysym);
    });
    if (!arrived) {
      ADD_FAILURE() << "the marker key never reached the workspace; it got " << ::testing::PrintToString(got);
      return {};
    }
    got.resize(got.size() - 2);
    return got;
  }

  std::string other_window_id() const {
    std::string id;
    (void)eventually([&] {
      id = run_capture({"xdotool", "search", "--class", "xclock"}, {{"DISPLAY", display_.name()}}).value_or("");
      id = id.substr(0, id.find('\n'));
      return !id.empty();
    });
    return id;
  }

  bool set_layout(const std::string& layout) {
    return run_capture({"setxkbmap", "-display", display_.name(), layout}).has_value();
  }

  XvfbDisplay display_;
  TempDir dir_;
  Openbox wm_{display_, dir_.path()};
  qm::testing::Xvnc xvnc_{1280, 1024};
  simtest::SimWithMux stand_in_;
  std::string typed_ = dir_.sub("typed.txt");
  pid_t terminal_ = -1;
  pid_t other_ = -1;
  std::optional<WindowRect> window_;
};

TEST_F(KeyboardE2E, NoKeyStaysDownAndEveryLayoutTypesItsText) {
  ClientRun client(display_, dir_.path());
  const std::string signed_in = sign_in(client);
  ASSERT_TRUE(signed_in.empty()) << signed_in;
  const std::string client_id = window_->id;
  const std::string other_id = other_window_id();
  ASSERT_FALSE(other_id.empty()) << "no xclock window";

  // Chords, with the pointer over the workspace's empty desktop, where keys change
  // nothing.
  move_pointer(display_, window_->x + 900, window_->y + 700);
  struct Chord {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> wire;
  };
  const std::vector<Chord> chords = {
      {"Ctrl+S, Ctrl let go first",
       key_downs({kCtrlKey, 39}) + key_ups({kCtrlKey, 39}),
       {down(kControlL), down('s'), up(kControlL), up('s')}},
      {"Ctrl+S, S let go first",
       key_downs({kCtrlKey, 39}) + key_ups({39, kCtrlKey}),
       {down(kControlL), down('s'), up('s'), up(kControlL)}},
      {"Ctrl+Alt+Shift+K, the modifiers let go first",
       key_downs({kCtrlKey, kAltKey, kShiftKey, 45}) + key_ups({kCtrlKey, kAltKey, kShiftKey, 45}),
       canonical({down(kControlL), down(kShiftL), down(kAltL), down('k'), up(kControlL), up(kShiftL), up(kAltL),
                  up('k')})},
      {"the focus lost mid-chord",
       key_downs({kCtrlKey, 39}) + std::vector<std::string>{"windowactivate", "--sync", other_id} +
           key_ups({39, kCtrlKey}) + std::vector<std::string>{"windowactivate", "--sync", client_id},
       {down(kControlL), down('s'), up('s'), up(kControlL)}},
      {"Ctrl+Alt+Shift+Z opens the zoom and display controls: no z, nothing left down",
       key_downs({kCtrlKey, kAltKey, kShiftKey}) + keys({52}) + key_ups({kCtrlKey, kAltKey, kShiftKey}),
       canonical({down(kControlL), down(kShiftL), down(kAltL), up(kControlL), up(kShiftL), up(kAltL)})},
      {"Ctrl+Alt+Shift+Z closes them, Z let go last",
       key_downs({kCtrlKey, kAltKey, kShiftKey, 52}) + key_ups({kCtrlKey, kAltKey, kShiftKey, 52}),
       canonical({down(kControlL), down(kShiftL), down(kAltL), up(kControlL), up(kShiftL), up(kAltL)})},
      {"Ctrl+0 resets the zoom: no 0", key_downs({kCtrlKey}) + keys({19}) + key_ups({kCtrlKey}),
       {down(kControlL), up(kControlL)}},
      {"Alt+F goes out once", key_downs({kAltKey, 41}) + key_ups({kAltKey, 41}),
       {down(kAltL), down('f'), up(kAltL), up('f')}},
      {"the right Alt of a US layout is Alt", key_downs({kAltGrKey, 41}) + key_ups({41, kAltGrKey}),
       {down(kAltL), down('f'), up('f'), up(kAltL)}},
  };
  for (const Chord& c : chords) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonical(play(c.args, kHomeKey, kHome)), c.wire);
  }

  // Typing into the terminal, one layout after the other; Return ends each line.
  move_pointer(display_, window_->x + 200, window_->y + 100);
  run_capture({"xdotool", "click", "1"}, {{"DISPLAY", display_.name()}});
  auto altgr = [](std::initializer_list<int> codes) { return key_downs({kAltGrKey}) + keys(codes) + key_ups({kAltGrKey}); };
  const std::vector<std::string> shift_g = {down(kShiftL), down('G'), up('G'), up(kShiftL)};
  const std::vector<std::uint32_t> altgr_characters = {'@', 0x010020AC, '{', '[', ']', '}', '|', '~'};
  struct Layout {
    const char* layout;
    std::vector<std::string> args;
    std::vector<std::string> wire;
    const char* text;
  };
  const std::vector<Layout> layouts = {
      {"de",
       with_shift(42) + keys({27, 34, 20, 26, 65, 29, 48, 43, 65}) + altgr({24, 26, 16, 17, 18, 19, 94, 35}),
       shift_g + taps({'r', 0xFC, 0xDF, 'e', ' ', 'z', 0xE4, 'h', ' '}) + taps(altgr_characters),
       "Gr\u00fc\u00dfe z\u00e4h @\u20ac{[]}|~"},
      {"fr",
       keys({19, 11, 16, 18, 65, 24, 25, 26, 27, 28, 29, 65}) + altgr({19, 26, 13, 14, 20, 21, 15, 11}),
       taps({0xE0, 0xE9, 0xE8, 0xE7, ' ', 'a', 'z', 'e', 'r', 't', 'y', ' '}) + taps(altgr_characters),
       "\u00e0\u00e9\u00e8\u00e7 azerty @\u20ac{[]}|~"},
      {"ru",
       with_shift(42) + keys({43, 56, 40, 28, 57, 65, 55, 56, 43}),
       std::vector<std::string>{down(kShiftL), down(0x0100041F), up(0x0100041F), up(kShiftL)} +
           taps({0x01000440, 0x01000438, 0x01000432, 0x01000435, 0x01000442, ' ', 0x0100043C, 0x01000438,
                 0x01000440}),
       "\u041f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440"},
  };
  std::string text;
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.layout);
    ASSERT_TRUE(set_layout(l.layout));
    EXPECT_EQ(play(l.args, kReturnKey, kReturn), l.wire);
    text += std::string(l.text) + "\n";
    EXPECT_TRUE(eventually([&] { return read_text(typed_) == text; }))
        << "the terminal wrote \"" << read_text(typed_) << "\", not \"" << text << "\"";
  }

  EXPECT_EQ(client.log_text().find("client panic"), std::string::npos);
}

}  // namespace
}  // namespace qm::native::test
