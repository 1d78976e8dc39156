// The session's Ctrl+Alt+Shift shortcuts, also when the whole chord falls in one frame
// and when the bridge turned the letter into Copy, Cut or Paste; and the user's
// disconnect: flags first, then the ended screen.

#include "client/native/app/session_shortcuts.hpp"

#include <gtest/gtest.h>

#include "client/core/link/session_links.hpp"

namespace qm::native {
namespace {

using input::Key;
using input::Modifiers;

Modifiers three() {
  Modifiers m;
  m.ctrl = m.alt = m.shift = m.command = true;
  return m;
}

input::ev::KeyEv key(Key k, bool pressed, Modifiers m) {
  input::ev::KeyEv e;
  e.key = k;
  e.pressed = pressed;
  e.modifiers = m;
  return e;
}

TEST(SessionShortcuts, PressWithCtrlAltShift) {
  Modifiers ctrl_alt;
  ctrl_alt.ctrl = ctrl_alt.alt = ctrl_alt.command = true;
  struct Case {
    std::vector<input::InputEvent> events;
    Modifiers frame;
    Key key;
    bool fires;
  };
  const Case cases[] = {
      {{key(Key::Q, true, three())}, three(), Key::Q, true},
      {{key(Key::Q, true, three()), key(Key::Q, false, {})}, {}, Key::Q, true},  // all in one frame
      {{key(Key::Q, true, three())}, three(), Key::Z, false},
      {{key(Key::Q, false, three())}, three(), Key::Q, false},  // a release is no press
      {{key(Key::Q, true, ctrl_alt)}, ctrl_alt, Key::Q, false},
      {{key(Key::Q, true, {})}, {}, Key::Q, false},
      {{}, three(), Key::Q, false},
      // Ctrl+Alt+Shift+C arrives as Copy followed by the release of C.
      {{input::ev::Copy{}, key(Key::C, false, three())}, {}, Key::C, true},
      {{input::ev::Copy{}, key(Key::C, false, ctrl_alt)}, {}, Key::C, false},
      {{input::ev::Paste{"x"}}, three(), Key::V, true},
      {{key(Key::Paste, true, three())}, three(), Key::V, true},
      {{input::ev::Cut{}}, three(), Key::X, true},
      {{input::ev::Copy{}}, three(), Key::V, false},
  };
  int i = 0;
  for (const Case& c : cases) EXPECT_EQ(shortcut_fired(c.events, c.frame, c.key), c.fires) << "case " << i++;
}

TEST(SessionShortcuts, DisconnectSetsBothFlagsAndEndsWithUserDisconnect) {
  SessionLinks links;
  std::optional<UiState> next;
  user_disconnect(links, next);
  EXPECT_TRUE(links.user_disconnected->load());
  EXPECT_TRUE(links.stop_requested->load());
  ASSERT_TRUE(next);
  ASSERT_EQ(next->screen(), UiScreen::Ended);
  EXPECT_EQ(std::get<Ended>(*next).message, "user disconnect");
}

}  // namespace
}  // namespace qm::native
