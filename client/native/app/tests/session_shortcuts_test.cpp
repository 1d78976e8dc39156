// The session's Ctrl+Alt+Shift shortcuts, also when the whole chord falls in one frame
// and whatever order the keys are released in; key combos typed as SDL key events go
// through the real window-input bridge first, so the clipboard shortcuts (Ctrl+C,
// Ctrl+V, ...) and the session's chord are told apart as the running client tells them.
// And the user's disconnect: flags first, then the ended screen.

#include "client/native/app/session_shortcuts.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "client/core/link/session_links.hpp"
#include "input_bridge/input_bridge.hpp"
#include "input_bridge/tests/support/fakes.hpp"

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
      // The press carries the chord even when the modifiers are let go before the letter.
      {{key(Key::C, true, three()), key(Key::C, false, {})}, {}, Key::C, true},
      // Clipboard events are no presses of a letter, whatever is held.
      {{input::ev::Copy{}}, three(), Key::C, false},
      {{input::ev::Paste{"x"}}, three(), Key::V, false},
      {{input::ev::Cut{}}, three(), Key::X, false},
  };
  int i = 0;
  for (const Case& c : cases) EXPECT_EQ(shortcut_fired(c.events, c.frame, c.key), c.fires) << "case " << i++;
}

// Key combos as X delivers them to the window (xdotool presses the keys in order and lets
// the modifiers go before the letter), through the bridge, into one frame's input.
struct Typed {
  std::vector<input::InputEvent> events;
  input::Modifiers frame;
};

Typed type_combo(const std::string& combo, std::optional<std::string> clipboard_text) {
  input::test::FakeToolkit tk;
  input::test::FakeWindow win;
  std::optional<std::string> clip = std::move(clipboard_text);
  input::InputBridgeState s =
      input::new_input_bridge(tk, input::BridgeOptions{}, std::make_unique<input::test::FakeClipboard>(&clip));
  static const std::map<std::string, std::pair<SDL_Scancode, SDL_Keycode>> kKeys = {
      {"c", {SDL_SCANCODE_C, SDLK_c}}, {"v", {SDL_SCANCODE_V, SDLK_v}},
      {"x", {SDL_SCANCODE_X, SDLK_x}}, {"q", {SDL_SCANCODE_Q, SDLK_q}},
      {"d", {SDL_SCANCODE_D, SDLK_d}}, {"Insert", {SDL_SCANCODE_INSERT, SDLK_INSERT}}};
  static const std::map<std::string, std::tuple<SDL_Scancode, SDL_Keycode, Uint16>> kModifiers = {
      {"ctrl", {SDL_SCANCODE_LCTRL, SDLK_LCTRL, KMOD_LCTRL}},
      {"alt", {SDL_SCANCODE_LALT, SDLK_LALT, KMOD_LALT}},
      {"shift", {SDL_SCANCODE_LSHIFT, SDLK_LSHIFT, KMOD_LSHIFT}}};
  std::vector<std::string> parts;
  std::istringstream in(combo);
  for (std::string p; std::getline(in, p, '+');) parts.push_back(p);
  Uint16 mod = KMOD_NONE;
  auto send = [&](bool down, SDL_Scancode sc, SDL_Keycode sym) {
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym = {sc, sym, mod, 0};
    input::translate_window_event(s, win, e);
  };
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto& [sc, sym, bit] = kModifiers.at(parts[i]);
    mod = static_cast<Uint16>(mod | bit);
    send(true, sc, sym);
  }
  const auto [sc, sym] = kKeys.at(parts.back());
  send(true, sc, sym);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto& [msc, msym, bit] = kModifiers.at(parts[i]);
    mod = static_cast<Uint16>(mod & ~bit);
    send(false, msc, msym);
  }
  send(false, sc, sym);
  input::RawInput raw = input::gather_frame_input(s, win);
  return {raw.events, raw.modifiers};
}

TEST(SessionShortcuts, KeyCombosThroughTheBridge) {
  struct Case {
    const char* combo;
    std::optional<std::string> clipboard;
    std::optional<Key> fires;         // the one shortcut letter that fires, if any
    const char* clipboard_event;      // "Copy", "Cut", "Paste" or "" for none
  };
  const Case cases[] = {
      {"ctrl+alt+shift+c", std::nullopt, Key::C, ""},  // the chat window, not a copy
      {"ctrl+alt+shift+c", std::string("x"), Key::C, ""},
      {"ctrl+alt+shift+v", std::string("x"), Key::V, ""},  // the feature panel, nothing pasted
      {"ctrl+alt+shift+x", std::nullopt, Key::X, ""},
      {"ctrl+alt+shift+q", std::nullopt, Key::Q, ""},
      {"ctrl+alt+shift+d", std::nullopt, Key::D, ""},
      {"ctrl+c", std::nullopt, std::nullopt, "Copy"},
      {"ctrl+shift+c", std::nullopt, std::nullopt, "Copy"},
      {"ctrl+x", std::nullopt, std::nullopt, "Cut"},
      {"ctrl+v", std::string("x"), std::nullopt, "Paste"},
      {"ctrl+Insert", std::nullopt, std::nullopt, "Copy"},
      {"ctrl+alt+c", std::nullopt, std::nullopt, "Copy"},
      {"alt+shift+c", std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const Typed t = type_combo(c.combo, c.clipboard);
    for (Key k : {Key::C, Key::V, Key::X, Key::Q, Key::D}) {
      EXPECT_EQ(shortcut_fired(t.events, t.frame, k), c.fires == k) << c.combo << " key " << static_cast<int>(k);
    }
    std::string clip_event;
    for (const auto& e : t.events) {
      if (std::holds_alternative<input::ev::Copy>(e)) clip_event += "Copy";
      if (std::holds_alternative<input::ev::Cut>(e)) clip_event += "Cut";
      if (std::holds_alternative<input::ev::Paste>(e)) clip_event += "Paste";
    }
    EXPECT_EQ(clip_event, c.clipboard_event) << c.combo;
  }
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
