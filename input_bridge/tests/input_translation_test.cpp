// SDL events in, the per-frame input list out: keys and shortcuts, text, pointer,
// wheel, touch, IME, focus and files, with the consumed/repaint answers.

#include <gtest/gtest.h>

#include <cstring>

#include "client/core/base/log.hpp"
#include "input_bridge/input_bridge.hpp"
#include "input_bridge/tests/support/fakes.hpp"

namespace qm::input {
namespace {

using test::FakeClipboard;
using test::FakeToolkit;
using test::FakeWindow;

// The modifiers travel inside the event, as SDL takes them at that moment, so a press of Ctrl
// itself is built with KMOD_LCTRL and its release with none. `repeat` stays 0 from the zeroed
// event: each key made here is a first press unless a test sets `repeat` afterwards.
SDL_Event key(bool down, SDL_Scancode sc, SDL_Keycode sym, Uint16 mod = KMOD_NONE) {
  SDL_Event e{};
  e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.key.keysym.scancode = sc;
  e.key.keysym.sym = sym;
  e.key.keysym.mod = mod;
  return e;
}

// The copy stops one byte short of SDL's fixed buffer, and the zeroed event supplies the
// terminator. Longer text would be cut at that byte, even inside a UTF-8 character, so keep test
// strings short.
SDL_Event text(const char* t) {
  SDL_Event e{};
  e.type = SDL_TEXTINPUT;
  std::strncpy(e.text.text, t, sizeof e.text.text - 1);
  return e;
}

// An empty string is a meaningful input here: it is how a composition that ends without a commit
// is played.
SDL_Event editing(const char* t) {
  SDL_Event e{};
  e.type = SDL_TEXTEDITING;
  std::strncpy(e.edit.text, t, sizeof e.edit.text - 1);
  return e;
}

// Positions are in SDL's window units, not physical pixels, which matters as soon as a test sets a
// scale other than 1.
SDL_Event motion(int x, int y) {
  SDL_Event e{};
  e.type = SDL_MOUSEMOTION;
  e.motion.x = x;
  e.motion.y = y;
  return e;
}

// The event's own x and y stay 0. The positions the tests expect on a button come from the last
// motion, so a test that wants a click must send `motion` first.
SDL_Event button(bool down, Uint8 b) {
  SDL_Event e{};
  e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
  e.button.button = b;
  return e;
}

// SDL gives a wheel step twice, as a float and as a whole number. The cast truncates toward zero,
// so 0.5 becomes preciseY 0.5 with y 0.
SDL_Event wheel(float x, float y) {
  SDL_Event e{};
  e.type = SDL_MOUSEWHEEL;
  e.wheel.preciseX = x;
  e.wheel.preciseY = y;
  e.wheel.x = static_cast<Sint32>(x);
  e.wheel.y = static_cast<Sint32>(y);
  return e;
}

// SDL gives finger positions as fractions of the window, 0 to 1, so the result depends on the
// window's size. All fingers share one touch device and are told apart by `id` alone.
SDL_Event finger(Uint32 type, SDL_FingerID id, float x, float y) {
  SDL_Event e{};
  e.type = type;
  e.tfinger.touchId = 7;
  e.tfinger.fingerId = id;
  e.tfinger.x = x;
  e.tfinger.y = y;
  e.tfinger.pressure = 0.5f;
  return e;
}

// data1 and data2 stay 0, so a resize made here carries no size; the window's size and scale are
// set on FakeWindow instead.
SDL_Event window_event(Uint8 which) {
  SDL_Event e{};
  e.type = SDL_WINDOWEVENT;
  e.window.event = which;
  return e;
}

// `clip` must stay declared before `s`: the clipboard inside `s` holds a pointer to it, and
// members are destroyed in reverse order. For the same reason a Harness must not be copied or
// moved. The pointer also lets a test change `clip` after construction.
struct Harness {
  FakeToolkit tk;
  FakeWindow win;
  std::optional<std::string> clip;
  InputBridgeState s;
  Harness() : s(new_input_bridge(tk, BridgeOptions{}, std::make_unique<FakeClipboard>(&clip))) {}

  // All events are translated before the single gather, so they fall within one frame. `s` lives
  // on between calls: held modifiers, the pointer's position and the focus carry over to the next
  // run, which several tests rely on.
  std::vector<InputEvent> run(const std::vector<SDL_Event>& events) {
    for (const auto& e : events) translate_window_event(s, win, e);
    return gather_frame_input(s, win).events;
  }
};

std::string dump(const std::vector<InputEvent>& events) {
  std::string out;
  for (const auto& e : events) out += describe(e) + "; ";
  return out;
}

// Ctrl sets two flags: the events expected with Ctrl carry `command` beside `ctrl`.
Modifiers ctrl() {
  Modifiers m;
  m.ctrl = m.command = true;
  return m;
}
Modifiers shift() {
  Modifiers m;
  m.shift = true;
  return m;
}
// All three modifiers must be down for C, X and V to stay plain key presses. With one missing, as
// in Ctrl+Shift+C or Ctrl+Alt+V, they are clipboard requests again.
Modifiers chord() {
  Modifiers m;
  m.ctrl = m.command = m.alt = m.shift = true;
  return m;
}

struct KeyCase {
  const char* name;
  std::vector<SDL_Event> events;
  std::optional<std::string> clipboard;
  std::vector<InputEvent> expected;
  // Checked in both directions, so a case that leaves this false also fails when the error is
  // logged. A clipboard holding only CR LF was read without trouble and logs nothing, unlike one
  // with no text.
  bool clipboard_error_logged = false;
};

TEST(InputTranslation, KeysShortcutsAndText) {
  // SDL's keycode for a printable key is its Unicode value, here outside Latin. The keycode
  // therefore cannot name V, and the scancode has to.
  const SDL_Keycode cyrillic_em = 0x043C;  // the letter on the V key of a Russian layout
  // Each expected list is the whole frame, so an extra event fails a case as much as a missing
  // one. For example, Ctrl+V with "a\r\nb" gives one Paste of "a\nb" and no press of V, while the
  // later release of V does arrive as a key event. Text is dropped only straight after the
  // shortcut's press: once a key release lies between them, as in the Cyrillic case, the text is
  // typed.
  const std::vector<KeyCase> cases = {
      {"typing a lower-case a gives the key and its text",
       {key(true, SDL_SCANCODE_A, SDLK_a), text("a"), key(false, SDL_SCANCODE_A, SDLK_a)},
       std::nullopt,
       {ev::KeyEv{Key::A, Key::A, true, false, {}}, ev::Text{"a"}, ev::KeyEv{Key::A, Key::A, false, false, {}}}},
      {"the same key with Ctrl gives only the key",
       {key(true, SDL_SCANCODE_A, SDLK_a, KMOD_LCTRL), text("a")},
       std::nullopt,
       {ev::KeyEv{Key::A, Key::A, true, false, ctrl()}}},
      {"Ctrl+V with CR LF text pastes it with LF only",
       {key(true, SDL_SCANCODE_V, SDLK_v, KMOD_LCTRL)},
       std::string("a\r\nb"),
       {ev::Paste{"a\nb"}}},
      {"Ctrl+V with no text on the clipboard presses the Paste key",
       {key(true, SDL_SCANCODE_V, SDLK_v, KMOD_LCTRL)},
       std::nullopt,
       {ev::KeyEv{Key::Paste, Key::V, true, false, ctrl()}},
       true},
      {"Ctrl+V with only CR LF presses the Paste key, never an empty paste",
       {key(true, SDL_SCANCODE_V, SDLK_v, KMOD_LCTRL)},
       std::string("\r\n"),
       {ev::KeyEv{Key::Paste, Key::V, true, false, ctrl()}}},
      {"Shift+Insert pastes",
       {key(true, SDL_SCANCODE_INSERT, SDLK_INSERT, KMOD_LSHIFT)},
       std::string("x"),
       {ev::Paste{"x"}}},
      {"Ctrl+Insert copies", {key(true, SDL_SCANCODE_INSERT, SDLK_INSERT, KMOD_LCTRL)}, std::nullopt, {ev::Copy{}}},
      {"Shift+Delete cuts", {key(true, SDL_SCANCODE_DELETE, SDLK_DELETE, KMOD_LSHIFT)}, std::nullopt, {ev::Cut{}}},
      {"Ctrl+C copies, Ctrl+X cuts",
       {key(true, SDL_SCANCODE_C, SDLK_c, KMOD_RCTRL), key(true, SDL_SCANCODE_X, SDLK_x, KMOD_RCTRL)},
       std::nullopt,
       {ev::Copy{}, ev::Cut{}}},
      {"Ctrl+Alt+Shift+C, X and V are key presses of the session's shortcut chord, never clipboard requests",
       {key(true, SDL_SCANCODE_C, SDLK_c, KMOD_LCTRL | KMOD_LALT | KMOD_LSHIFT),
        key(true, SDL_SCANCODE_X, SDLK_x, KMOD_LCTRL | KMOD_LALT | KMOD_LSHIFT),
        key(true, SDL_SCANCODE_V, SDLK_v, KMOD_LCTRL | KMOD_LALT | KMOD_LSHIFT)},
       std::string("p"),
       {ev::KeyEv{Key::C, Key::C, true, false, chord()}, ev::KeyEv{Key::X, Key::X, true, false, chord()},
        ev::KeyEv{Key::V, Key::V, true, false, chord()}}},
      {"Ctrl+Shift+C still copies and Ctrl+Alt+V still pastes",
       {key(true, SDL_SCANCODE_C, SDLK_c, KMOD_LCTRL | KMOD_LSHIFT),
        key(true, SDL_SCANCODE_V, SDLK_v, KMOD_LCTRL | KMOD_LALT)},
       std::string("p"),
       {ev::Copy{}, ev::Paste{"p"}}},
      {"a layout without Latin letters still pastes through the physical V",
       {key(true, SDL_SCANCODE_V, cyrillic_em, KMOD_LCTRL)},
       std::string("p"),
       {ev::Paste{"p"}}},
      {"releasing V after Ctrl+V is a key release, not a paste",
       {key(false, SDL_SCANCODE_V, SDLK_v, KMOD_LCTRL)},
       std::string("p"),
       {ev::KeyEv{Key::V, Key::V, false, false, ctrl()}}},
      // SDL sends a press's text as the event right after the press.
      {"the text straight after a shortcut's press is that press's own, and is not typed",
       {key(true, SDL_SCANCODE_PASTE, SDLK_PASTE), text("v"), key(true, SDL_SCANCODE_INSERT, SDLK_INSERT, KMOD_LSHIFT),
        text("0")},
       std::string("p"),
       {ev::Paste{"p"}, ev::Paste{"p"}}},
      // A character whose key is not on the layout comes as text with no press of its own.
      {"characters typed after a clipboard shortcut, without presses of their own, are all typed",
       {key(true, SDL_SCANCODE_V, SDLK_v, KMOD_LCTRL), key(false, SDL_SCANCODE_V, SDLK_v, KMOD_LCTRL),
        key(false, SDL_SCANCODE_LCTRL, SDLK_LCTRL), text("\xD0\x9F"), text("\xD1\x80"),
        key(true, SDL_SCANCODE_C, SDLK_c, KMOD_LCTRL), key(false, SDL_SCANCODE_C, SDLK_c, KMOD_LCTRL),
        key(false, SDL_SCANCODE_LCTRL, SDLK_LCTRL), text("\xD0\x96"), key(true, SDL_SCANCODE_X, SDLK_x), text("x")},
       std::string("p"),
       {ev::Paste{"p"}, ev::KeyEv{Key::V, Key::V, false, false, ctrl()}, ev::Text{"\xD0\x9F"}, ev::Text{"\xD1\x80"},
        ev::Copy{}, ev::KeyEv{Key::C, Key::C, false, false, ctrl()}, ev::Text{"\xD0\x96"},
        ev::KeyEv{Key::X, Key::X, true, false, {}}, ev::Text{"x"}}},
      {"Power, Volume Up and Volume Down arrive as F33, F34, F35",
       {key(true, SDL_SCANCODE_POWER, SDLK_POWER), key(true, SDL_SCANCODE_VOLUMEUP, SDLK_VOLUMEUP),
        key(true, SDL_SCANCODE_VOLUMEDOWN, SDLK_VOLUMEDOWN)},
       std::nullopt,
       {ev::KeyEv{Key::F33, Key::F33, true, false, {}}, ev::KeyEv{Key::F34, Key::F34, true, false, {}},
        ev::KeyEv{Key::F35, Key::F35, true, false, {}}}},
      {"modifier keys map to nothing", {key(true, SDL_SCANCODE_LCTRL, SDLK_LCTRL, KMOD_LCTRL)}, std::nullopt, {}},
      {"an unmapped key still delivers its text",
       {key(true, SDL_SCANCODE_NONUSBACKSLASH, 0xE4 /* a with diaeresis */), text("\xC3\xA4")},
       std::nullopt,
       {ev::Text{"\xC3\xA4"}}},
      {"private-use and control characters are not typed",
       {text("\xEE\x80\x80"), text("\x1b")},
       std::nullopt,
       {}},
      {"numpad Enter is Enter, shifted digit keeps its logical key",
       {key(true, SDL_SCANCODE_KP_ENTER, SDLK_KP_ENTER), key(true, SDL_SCANCODE_1, SDLK_EXCLAIM, KMOD_LSHIFT)},
       std::nullopt,
       {ev::KeyEv{Key::Enter, Key::Enter, true, false, {}}, ev::KeyEv{Key::Num1, Key::Num1, true, false, shift()}}},
  };
  // A new Harness for each case keeps held modifiers and the memory of a shortcut's press from
  // leaking into the next one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.clip = c.clipboard;
    // Capturing starts after the Harness is built and stops right after the run, so only lines
    // logged by translating and gathering count.
    log::capture_to_memory(true);
    auto got = h.run(c.events);
    auto lines = log::captured_lines();
    log::capture_to_memory(false);
    EXPECT_EQ(got, c.expected) << dump(got);
    bool error_logged = false;
    // Matches level, target and the start of the message together, so rewording that log line
    // breaks the case that expects it.
    for (const auto& l : lines) error_logged |= l.find("ERROR vorlink::clipboard: Failed to read clipboard text") != std::string::npos;
    EXPECT_EQ(error_logged, c.clipboard_error_logged);
  }
}

// SDL reports AltGr as the right Alt on every layout (scancode, keycode and KMOD_RALT
// alike); only the window's keyboard map tells whether the key is AltGr there.
TEST(InputTranslation, AltGrPicksCharactersAndIsNoAlt) {
  const Uint16 ralt = KMOD_RALT;
  Modifiers alt;
  alt.alt = true;
  // No `alt` here, although KMOD_RALT is in the event: with it the press would equal `chord()` and
  // pass for the session's shortcut chord.
  Modifiers ctrl_shift = ctrl();
  ctrl_shift.shift = true;
  struct AltGrCase {
    const char* name;
    bool altgr;  // the layout makes the right Alt AltGr
    std::vector<SDL_Event> events;
    std::vector<InputEvent> expected;
  };
  // The press already has KMOD_RALT in its own state and the release no longer does, as SDL
  // reports the state after the change. Neither shows up in the expected lists, because modifier
  // keys give no key event.
  const SDL_Event ralt_down = key(true, SDL_SCANCODE_RALT, SDLK_RALT, ralt);
  const SDL_Event ralt_up = key(false, SDL_SCANCODE_RALT, SDLK_RALT);
  // Both kinds of layout get the same SDL events for right Alt and Q; only `altgr` turns the
  // expected modifiers from `alt` to none. In the last case the state is KMOD_LALT | KMOD_RALT:
  // the right half is dropped as AltGr and the left half still gives `alt`.
  const std::vector<AltGrCase> cases = {
      {"German AltGr+Q is the @ it makes",
       true,
       {ralt_down, key(true, SDL_SCANCODE_Q, SDLK_q, ralt), text("@"), key(false, SDL_SCANCODE_Q, SDLK_q, ralt), ralt_up},
       {ev::KeyEv{Key::Q, Key::Q, true, false, {}}, ev::Text{"@"}, ev::KeyEv{Key::Q, Key::Q, false, false, {}}}},
      {"AltGr let go before its key",
       true,
       {ralt_down, key(true, SDL_SCANCODE_7, SDLK_7, ralt), text("{"), ralt_up, key(false, SDL_SCANCODE_7, SDLK_7)},
       {ev::KeyEv{Key::Num7, Key::Num7, true, false, {}}, ev::Text{"{"},
        ev::KeyEv{Key::Num7, Key::Num7, false, false, {}}}},
      {"the right Alt of a US layout is Alt",
       false,
       {ralt_down, key(true, SDL_SCANCODE_Q, SDLK_q, ralt), text("q")},
       {ev::KeyEv{Key::Q, Key::Q, true, false, alt}, ev::Text{"q"}}},
      {"Ctrl+Shift with AltGr is no Ctrl+Alt+Shift",
       true,
       {key(true, SDL_SCANCODE_LCTRL, SDLK_LCTRL, KMOD_LCTRL | KMOD_LSHIFT),
        key(true, SDL_SCANCODE_RALT, SDLK_RALT, KMOD_LCTRL | KMOD_LSHIFT | ralt),
        key(true, SDL_SCANCODE_P, SDLK_p, KMOD_LCTRL | KMOD_LSHIFT | ralt)},
       {ev::KeyEv{Key::P, Key::P, true, false, ctrl_shift}}},
      {"the left Alt with AltGr held is Alt",
       true,
       {ralt_down, key(true, SDL_SCANCODE_LALT, SDLK_LALT, KMOD_LALT | ralt),
        key(true, SDL_SCANCODE_F, SDLK_f, KMOD_LALT | ralt)},
       {ev::KeyEv{Key::F, Key::F, true, false, alt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // Must be set before the run, since the layout is asked while the right Alt's press is
    // translated.
    h.win.altgr = c.altgr;
    const auto got = h.run(c.events);
    EXPECT_EQ(got, c.expected) << dump(got);
  }

  // The layout is asked at each press of the right Alt, so a layout switched in between
  // counts from the next press; losing the focus forgets a held AltGr.
  Harness h;
  h.win.altgr = true;
  h.run({ralt_down});
  EXPECT_FALSE(h.s.pending.modifiers.alt);
  h.win.altgr = false;
  // The window now answers "not AltGr", so if a repeat asked again, `alt` would turn true. The A
  // press that follows carries KMOD_RALT too and must still go by the answer from the first press.
  SDL_Event ralt_repeat = ralt_down;
  ralt_repeat.key.repeat = 1;
  h.run({ralt_repeat, key(true, SDL_SCANCODE_A, SDLK_a, ralt)});
  EXPECT_FALSE(h.s.pending.modifiers.alt) << "a repeat of the held key asks nothing";
  // A release and a fresh press ask the layout again, and this time the key is Alt.
  h.run({ralt_up, ralt_down});
  EXPECT_TRUE(h.s.pending.modifiers.alt);
  h.win.altgr = true;
  // The press finds AltGr, then losing the focus drops that answer. The A press still carries
  // KMOD_RALT but no new press of the right Alt came before it, so the key counts as Alt.
  h.run({ralt_up, ralt_down, window_event(SDL_WINDOWEVENT_FOCUS_LOST), key(true, SDL_SCANCODE_A, SDLK_a, ralt)});
  EXPECT_TRUE(h.s.pending.modifiers.alt);
}

TEST(InputTranslation, PointerWheelAndFocus) {
  Harness h;
  h.win.scale = 1.5;
  h.tk.zoom = 1.0f;
  // A button before any motion has no position and pushes nothing.
  auto got = h.run({button(true, SDL_BUTTON_LEFT)});
  EXPECT_TRUE(got.empty()) << dump(got);

  // The release of X2 is passed on although no press came before it. Leaving the window forgets
  // the position, so the right button's press after it gives nothing and PointerGone ends the
  // list.
  got = h.run({motion(30, 60), button(true, SDL_BUTTON_LEFT), button(false, SDL_BUTTON_X2), wheel(0, 1),
               window_event(SDL_WINDOWEVENT_LEAVE), button(true, SDL_BUTTON_RIGHT)});
  // SDL's window units are pixels / 1.5; points equal window units at zoom 1.
  std::vector<InputEvent> want = {ev::PointerMoved{{30, 60}},
                                  ev::PointerButtonEv{{30, 60}, PointerButton::Primary, true, {}},
                                  ev::PointerButtonEv{{30, 60}, PointerButton::Extra2, false, {}},
                                  ev::Wheel{WheelUnit::Line, {-0.0f, 1.0f}, {}},
                                  ev::PointerGone{}};
  EXPECT_EQ(got, want) << dump(got);

  got = h.run({window_event(SDL_WINDOWEVENT_FOCUS_GAINED)});
  EXPECT_EQ(got, (std::vector<InputEvent>{ev::WindowFocused{true}}));
  // `run` has already gathered the frame holding the focus event, so this second gather sees only
  // the state that was kept.
  EXPECT_TRUE(gather_frame_input(h.s, h.win).focused) << "focus persists across frames";
}

TEST(InputTranslation, OnlyTheFirstFingerDrivesThePointer) {
  Harness h;
  h.win.size = {400, 200};
  // Finger 2 lands, moves and lifts entirely while finger 1 is down. It must add touches but leave
  // the pointer alone, and its lifting must not release finger 1's press.
  auto got = h.run({finger(SDL_FINGERDOWN, 1, 0.5f, 0.5f), finger(SDL_FINGERDOWN, 2, 0.25f, 0.25f),
                    finger(SDL_FINGERMOTION, 2, 0.3f, 0.3f), finger(SDL_FINGERUP, 2, 0.3f, 0.3f),
                    finger(SDL_FINGERUP, 1, 0.5f, 0.5f)});
  int moves = 0, presses = 0, releases = 0, gone = 0, touches = 0;
  for (const auto& e : got) {
    if (std::holds_alternative<ev::PointerMoved>(e)) {
      ++moves;
      // Half of 400 by 200. A move caused by finger 2 would show up here as another position, as
      // well as in the count.
      EXPECT_EQ(std::get<ev::PointerMoved>(e).pos, (Vec2{200, 100}));
    }
    // The conditional picks one of the two counters itself, and the increment then applies to that
    // counter.
    if (auto* b = std::get_if<ev::PointerButtonEv>(&e)) (b->pressed ? presses : releases)++;
    if (std::holds_alternative<ev::PointerGone>(e)) ++gone;
    if (std::holds_alternative<ev::Touch>(e)) ++touches;
  }
  // One touch for each SDL event: two downs, one motion, two ups. The pointer events below come
  // from finger 1 alone.
  EXPECT_EQ(touches, 5);
  EXPECT_EQ(moves, 1) << dump(got);
  EXPECT_EQ(presses, 1);
  EXPECT_EQ(releases, 1);
  EXPECT_EQ(gone, 1);
  // Lifting finger 1 gives up its hold on the pointer; an id left here would keep naming a finger
  // that is gone.
  EXPECT_FALSE(h.s.touch_pointer_id.has_value());
}

TEST(InputTranslation, ImeCompositionIsEnabledOnceAndCommitted) {
  Harness h;
  // "ni" opens the composition and "nih" only updates it, so ImeEnabled comes once. The text that
  // follows is a commit rather than typed text, and it closes the composition, which is why "x"
  // enables the IME again. The empty edit closes that one with no commit and no empty preedit.
  auto got = h.run({editing("ni"), editing("nih"), text("\xE4\xBD\xA0"), editing("x"), editing("")});
  std::vector<InputEvent> want = {ev::ImeEnabled{},  ev::ImePreedit{"ni"}, ev::ImePreedit{"nih"},
                                  ev::ImeCommit{"\xE4\xBD\xA0"}, ev::ImeDisabled{}, ev::ImeEnabled{},
                                  ev::ImePreedit{"x"}, ev::ImeDisabled{}};
  EXPECT_EQ(got, want) << dump(got);
}

TEST(InputTranslation, ConsumedAndRepaintAnswers) {
  // The three flags are what the fake toolkit answers about the GUI. `want` holds consumed first,
  // then repaint.
  struct Case {
    const char* name;
    SDL_Event event;
    bool keyboard, pointer, using_pointer;
    EventResponse want;
  };
  // Motion goes by `using_pointer`, while clicks and the wheel go by `pointer`, so merely hovering
  // over the GUI does not consume motion. The flags a case does not depend on are often set the
  // other way, to show that they have no say. The zeroed event has type 0, which is no real SDL
  // event.
  const std::vector<Case> cases = {
      {"resize repaints only", window_event(SDL_WINDOWEVENT_RESIZED), true, true, true, {false, true}},
      {"a key is consumed when a widget has focus", key(true, SDL_SCANCODE_A, SDLK_a), true, false, false, {true, true}},
      {"Tab is always consumed", key(true, SDL_SCANCODE_TAB, SDLK_TAB), false, false, false, {true, true}},
      {"a key without focus is not consumed", key(true, SDL_SCANCODE_A, SDLK_a), false, true, true, {false, true}},
      {"motion is consumed while the GUI uses the pointer", motion(1, 1), false, false, true, {true, true}},
      {"motion over the GUI alone is not consumed", motion(1, 1), false, true, false, {false, true}},
      {"a click is consumed when the GUI wants the pointer", button(true, SDL_BUTTON_LEFT), false, true, false, {true, true}},
      {"the wheel likewise", wheel(0, 1), false, true, false, {true, true}},
      {"an unknown event does nothing", SDL_Event{}, true, true, true, {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.tk.keyboard = c.keyboard;
    h.tk.pointer = c.pointer;
    h.tk.using_pointer = c.using_pointer;
    // Sent ahead of every case because a button without a known position pushes nothing. Its own
    // answer is ignored.
    translate_window_event(h.s, h.win, motion(5, 5));  // the pointer is inside
    EXPECT_EQ(translate_window_event(h.s, h.win, c.event), c.want);
  }
}

TEST(InputTranslation, FrameInputHandsOverAndKeepsState) {
  Harness h;
  SDL_Event drop{};
  drop.type = SDL_DROPFILE;
  // SDL's field is a plain `char*`, so the path sits in a writable local array. Translating the
  // drop must therefore not free it.
  char path[] = "/tmp/a.txt";
  drop.drop.file = path;
  translate_window_event(h.s, h.win, key(true, SDL_SCANCODE_LSHIFT, SDLK_LSHIFT, KMOD_LSHIFT));
  translate_window_event(h.s, h.win, drop);
  RawInput first = gather_frame_input(h.s, h.win);
  // Stops the test here on a wrong count, since the next line indexes the first file.
  ASSERT_EQ(first.dropped_files.size(), 1u);
  EXPECT_EQ(first.dropped_files[0].path, std::optional<std::string>("/tmp/a.txt"));
  ASSERT_TRUE(first.screen_rect.has_value());
  EXPECT_EQ(first.screen_rect->max, (Vec2{520, 700}));

  // A zero size must give no screen rectangle at all, not an empty one.
  h.win.size = {0, 0};  // minimised
  RawInput second = gather_frame_input(h.s, h.win);
  EXPECT_TRUE(second.dropped_files.empty());
  EXPECT_TRUE(second.events.empty());
  EXPECT_TRUE(second.modifiers.shift) << "modifiers persist";
  EXPECT_FALSE(second.screen_rect.has_value());
  // Not strictly greater, as two gathers this close together may read the same time.
  EXPECT_GE(second.time, first.time);
}

TEST(InputTranslation, ScaleChangeBeforeAnyFrameCreatesTheViewportEntry) {
  Harness h;
  // Removes any entry made at construction, so the scale change has to create one rather than
  // update it.
  h.s.pending.viewports.clear();
  h.win.scale = 2.0;
  translate_window_event(h.s, h.win, window_event(SDL_WINDOWEVENT_DISPLAY_CHANGED));
  // Must come before the lookup below: `operator[]` would itself insert a missing entry and hide
  // that none was created.
  ASSERT_TRUE(h.s.pending.viewports.count(kRootViewport));
  EXPECT_EQ(h.s.pending.viewports[kRootViewport].native_pixels_per_point, std::optional<float>(2.0f));
}

}  // namespace
}  // namespace qm::input
