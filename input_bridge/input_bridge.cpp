#include "input_bridge/input_bridge.hpp"

#include <SDL2/SDL_keyboard.h>
#include <SDL2/SDL_touch.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/core/base/log.hpp"
#include "client/core/base/text.hpp"
#include "client/core/base/utf8.hpp"
#include "input_bridge/keys.hpp"

namespace qm::input {

namespace {

constexpr std::string_view kTarget = "vorlink";

bool is_control_or_private(char32_t c) {
  if (c < 0x20 || c == 0x7F) return true;
  if (c >= 0xE000 && c <= 0xF8FF) return true;
  if (c >= 0xF0000 && c <= 0xFFFFD) return true;
  if (c >= 0x100000 && c <= 0x10FFFD) return true;
  return false;
}

bool text_is_typable(std::string_view text) {
  if (text.empty()) return false;
  for (char32_t c : utf8::decode_all(text)) {
    if (is_control_or_private(c)) return false;
  }
  return true;
}

// SDL reports AltGr as the right Alt (KMOD_RALT) on German and French layouts; held as
// AltGr it only picks the characters of the keys (where the layout makes it a mode switch
// instead, SDL reports KMOD_MODE, which is no Alt either).
Modifiers modifiers_from_sdl(Uint16 mod, bool altgr_down) {
  Modifiers m;
  m.alt = (mod & KMOD_LALT) != 0 || ((mod & KMOD_RALT) != 0 && !altgr_down);
  m.ctrl = (mod & KMOD_CTRL) != 0;
  m.shift = (mod & KMOD_SHIFT) != 0;
  m.mac_cmd = false;
  m.command = m.ctrl;  // the Super key is not kept
  return m;
}

// A stable 64-bit mix of SDL's touch device id.
std::uint64_t hash_device(SDL_TouchID id) {
  auto z = static_cast<std::uint64_t>(id) + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

EventResponse repaint_only() { return {false, true}; }

void push(InputBridgeState& s, InputEvent e) { s.pending.events.push_back(std::move(e)); }

void note_ime_enabled(InputBridgeState& s) {
  if (!s.ime_enabled_sent) push(s, ev::ImeEnabled{});
  s.ime_enabled_sent = true;
}

void note_ime_disabled(InputBridgeState& s) {
  push(s, ev::ImeDisabled{});
  s.ime_enabled_sent = false;
}

// SDL reports pointer positions in window units; the bridge works in physical pixels.
Vec2 window_units_to_points(const InputBridgeState& s, const NativeWindow& w, float x, float y) {
  float ppp = pixels_per_point(s, w);
  auto scale = static_cast<float>(w.scale_factor());
  return {x * scale / ppp, y * scale / ppp};
}

void translate_cursor_moved(InputBridgeState& s, Vec2 pos_points) {
  s.pointer_pos = pos_points;
  push(s, ev::PointerMoved{pos_points});
}

void translate_mouse_button(InputBridgeState& s, bool pressed, Uint8 sdl_button) {
  if (!s.pointer_pos) return;
  PointerButton button;
  switch (sdl_button) {
    case SDL_BUTTON_LEFT: button = PointerButton::Primary; break;
    case SDL_BUTTON_RIGHT: button = PointerButton::Secondary; break;
    case SDL_BUTTON_MIDDLE: button = PointerButton::Middle; break;
    case SDL_BUTTON_X1: button = PointerButton::Extra1; break;
    case SDL_BUTTON_X2: button = PointerButton::Extra2; break;
    default: return;
  }
  push(s, ev::PointerButtonEv{*s.pointer_pos, button, pressed, s.pending.modifiers});
}

// What is typed (a password too) must not be readable from the log at any level, not
// even its length, case or timing: no line is written as a key is pressed. The keys
// outside the key set are named once, at start-up, to show which keys the bridge does not
// know (a line as one is pressed would show when Shift or Caps Lock went down, and so
// where a password has capitals).

// SDL's name of a named key outside the key set ("CapsLock", "AltGr"); nothing for the
// keypad's and single-character names, which stand for characters.
std::optional<std::string> unknown_key_name(SDL_Keycode sym) {
  const LogicalKey logical = key_from_keycode(sym);
  if (logical.kind != LogicalKind::Named || logical.key) return std::nullopt;
  const char* raw = SDL_GetKeyName(sym);
  const std::string_view name = raw ? raw : "";
  const auto code_points = std::count_if(name.begin(), name.end(), [](char c) { return (c & 0xC0) != 0x80; });
  if (code_points <= 1 || name.starts_with("Keypad")) return std::nullopt;
  return log::debug_quote(name);
}

// One trace line "Unknown key: {:?}" for each key of the keyboard's layout (SDL's key map,
// filled once the video subsystem is up) that the bridge passes on as no key.
void log_unknown_keys() {
  if (!log::enabled(log::Level::Trace, kTarget)) return;
  std::vector<std::string> names;
  for (int sc = SDL_SCANCODE_UNKNOWN + 1; sc < SDL_NUM_SCANCODES; ++sc) {
    const std::optional<std::string> name = unknown_key_name(SDL_GetKeyFromScancode(static_cast<SDL_Scancode>(sc)));
    if (name && std::find(names.begin(), names.end(), *name) == names.end()) names.push_back(*name);
  }
  for (const std::string& name : names) log::trace(kTarget, "Unknown key: " + name);
}

void translate_key_input(InputBridgeState& s, const SDL_KeyboardEvent& e) {
  bool pressed = e.type == SDL_KEYDOWN;
  std::optional<Key> physical = key_from_scancode(e.keysym.scancode);
  LogicalKey logical = key_from_keycode(e.keysym.sym);
  std::optional<Key> key = logical.key ? logical.key : physical;
  if (!key) return;
  const Modifiers& m = s.pending.modifiers;
  if (!pressed) {
    push(s, ev::KeyEv{*key, physical, false, false, m});
    return;
  }
  // Ctrl+Alt+Shift is the session's shortcut chord (C opens the chat, V the feature panel):
  // with it a letter stays a key press and never becomes a clipboard request. The letter
  // is often released after the modifiers, so only its press can carry the chord.
  const bool shortcut_chord = m.ctrl && m.alt && m.shift;
  const bool clipboard_letter = m.command && !shortcut_chord;
  if (*key == Key::Cut || (clipboard_letter && *key == Key::X) || (m.shift && *key == Key::Delete)) {
    push(s, ev::Cut{});
    s.shortcut_pressed = true;
    return;
  }
  if (*key == Key::Copy || (clipboard_letter && *key == Key::C) || (m.ctrl && *key == Key::Insert)) {
    push(s, ev::Copy{});
    s.shortcut_pressed = true;
    return;
  }
  if (*key == Key::Paste || (clipboard_letter && *key == Key::V) || (m.shift && *key == Key::Insert)) {
    s.shortcut_pressed = true;
    if (auto text = read_clipboard_text(s.clipboard)) {
      std::string t = crlf_to_lf(*text);
      // Line breaks alone paste nothing useful; treat them as no text.
      if (t.find_first_not_of('\n') != std::string::npos) {
        push(s, ev::Paste{std::move(t)});
        return;
      }
    }
    push(s, ev::KeyEv{Key::Paste, physical, true, false, m});
    return;
  }
  push(s, ev::KeyEv{*key, physical, true, false, m});
}

// `shortcut_text`: the text came straight after a press that was a shortcut, so it is
// that press's own text.
void translate_text(InputBridgeState& s, const char* text, bool shortcut_text) {
  std::string t(text);
  if (s.ime_enabled_sent) {
    // Text that ends an IME composition is its commit.
    push(s, ev::ImeCommit{std::move(t)});
    note_ime_disabled(s);
    return;
  }
  if (shortcut_text) return;
  const Modifiers& m = s.pending.modifiers;
  if (m.ctrl || m.command || m.mac_cmd) return;
  if (!text_is_typable(t)) return;
  push(s, ev::Text{std::move(t)});
}

EventResponse translate_touch(InputBridgeState& s, const NativeWindow& w, const SDL_TouchFingerEvent& f) {
  float ppp = pixels_per_point(s, w);
  PhysicalSize inner = w.inner_size();
  Vec2 pos{static_cast<float>(inner.w) * f.x / ppp, static_cast<float>(inner.h) * f.y / ppp};
  TouchPhase phase = f.type == SDL_FINGERDOWN ? TouchPhase::Start
                     : f.type == SDL_FINGERUP ? TouchPhase::End
                                              : TouchPhase::Move;
  auto id = static_cast<std::uint64_t>(f.fingerId);
  push(s, ev::Touch{hash_device(f.touchId), id, phase, pos, std::optional<float>(f.pressure)});
  const ToolkitContext& tk = *s.toolkit;
  if (!s.touch_pointer_id || *s.touch_pointer_id == id) {
    switch (phase) {
      case TouchPhase::Start:
        s.touch_pointer_id = id;
        translate_cursor_moved(s, pos);
        translate_mouse_button(s, true, SDL_BUTTON_LEFT);
        return {tk.wants_pointer_input(), true};
      case TouchPhase::Move:
        translate_cursor_moved(s, pos);
        return {tk.is_using_pointer(), true};
      case TouchPhase::End:
        s.touch_pointer_id.reset();
        translate_mouse_button(s, false, SDL_BUTTON_LEFT);
        s.pointer_pos.reset();
        push(s, ev::PointerGone{});
        return {tk.wants_pointer_input(), true};
      case TouchPhase::Cancel:
        s.touch_pointer_id.reset();
        s.pointer_pos.reset();
        push(s, ev::PointerGone{});
        return {tk.wants_pointer_input(), true};
    }
  }
  return {phase == TouchPhase::Move ? tk.is_using_pointer() : tk.wants_pointer_input(), true};
}

EventResponse translate_window(InputBridgeState& s, const NativeWindow& w, const SDL_WindowEvent& e) {
  switch (e.event) {
    case SDL_WINDOWEVENT_FOCUS_GAINED:
    case SDL_WINDOWEVENT_FOCUS_LOST: {
      bool focused = e.event == SDL_WINDOWEVENT_FOCUS_GAINED;
      s.pending.focused = focused;
      if (!focused) s.altgr_down = false;
      push(s, ev::WindowFocused{focused});
      return repaint_only();
    }
    case SDL_WINDOWEVENT_LEAVE:
      s.pointer_pos.reset();
      push(s, ev::PointerGone{});
      return repaint_only();
    case SDL_WINDOWEVENT_DISPLAY_CHANGED:
      // The window moved to another monitor: its scale may have changed.
      s.pending.viewports[s.viewport_id].native_pixels_per_point = static_cast<float>(w.scale_factor());
      return repaint_only();
    case SDL_WINDOWEVENT_NONE: return {};
    default:
      // Resized, moved, close, exposed, entered, shown, hidden, ...: nothing changes.
      return repaint_only();
  }
}

}  // namespace

InputBridgeState new_input_bridge(ToolkitContext& toolkit, const BridgeOptions& options,
                                  std::unique_ptr<SystemClipboard> clipboard) {
  InputBridgeState s;
  s.pending.focused = false;
  s.start_time = now_mono();
  s.clipboard = open_clipboard(std::move(clipboard));
  s.toolkit = &toolkit;
  s.viewport_id = options.viewport_id;
  s.pending.viewport_id = options.viewport_id;
  auto& root = s.pending.viewports[kRootViewport];
  root.native_pixels_per_point = options.native_pixels_per_point;
  s.pending.system_theme = options.theme;
  if (options.max_texture_side) s.pending.max_texture_side = options.max_texture_side;
  log_unknown_keys();
  return s;
}

float pixels_per_point(const InputBridgeState& state, const NativeWindow& window) {
  return state.toolkit->zoom_factor() * static_cast<float>(window.scale_factor());
}

EventResponse translate_window_event(InputBridgeState& s, const NativeWindow& w, const SDL_Event& e) {
  const ToolkitContext& tk = *s.toolkit;
  // Only the event straight after a shortcut's press can be its text: any later one (a
  // character whose key is not on the layout comes with no press of its own) is typed.
  const bool after_shortcut = std::exchange(s.shortcut_pressed, false);
  switch (e.type) {
    case SDL_QUIT: return repaint_only();  // close requested: the shell decides
    case SDL_WINDOWEVENT: return translate_window(s, w, e.window);
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      // The layout is asked as the right Alt goes down: it may have changed since.
      if (e.key.keysym.scancode == SDL_SCANCODE_RALT && !e.key.repeat) {
        s.altgr_down = e.type == SDL_KEYDOWN && w.right_alt_is_altgr();
      }
      s.pending.modifiers = modifiers_from_sdl(e.key.keysym.mod, s.altgr_down);
      translate_key_input(s, e.key);
      bool tab = e.key.keysym.sym == SDLK_TAB;
      return {tk.wants_keyboard_input() || tab, true};
    }
    case SDL_TEXTINPUT:
      translate_text(s, e.text.text, after_shortcut);
      return {tk.wants_keyboard_input(), true};
    case SDL_TEXTEDITING: {
      std::string text(e.edit.text);
      if (text.empty()) {
        note_ime_disabled(s);
      } else {
        note_ime_enabled(s);
        push(s, ev::ImePreedit{std::move(text)});
      }
      return {tk.wants_keyboard_input(), true};
    }
    case SDL_MOUSEMOTION: {
      if (e.motion.which == SDL_TOUCH_MOUSEID) return {};  // touches drive the pointer themselves
      translate_cursor_moved(s, window_units_to_points(s, w, static_cast<float>(e.motion.x), static_cast<float>(e.motion.y)));
      return {tk.is_using_pointer(), true};
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      if (e.button.which == SDL_TOUCH_MOUSEID) return {};
      translate_mouse_button(s, e.type == SDL_MOUSEBUTTONDOWN, e.button.button);
      return {tk.wants_pointer_input(), true};
    case SDL_MOUSEWHEEL: {
      if (e.wheel.which == SDL_TOUCH_MOUSEID) return {};
      float sign = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
      // SDL: positive x scrolls right. Here positive x moves the content right.
      Vec2 delta{-e.wheel.preciseX * sign, e.wheel.preciseY * sign};
      push(s, ev::Wheel{WheelUnit::Line, delta, s.pending.modifiers});
      return {tk.wants_pointer_input(), true};
    }
    case SDL_MULTIGESTURE:
      push(s, ev::Zoom{std::exp(e.mgesture.dDist)});
      return {tk.wants_pointer_input(), true};
    case SDL_FINGERDOWN:
    case SDL_FINGERUP:
    case SDL_FINGERMOTION:
      return translate_touch(s, w, e.tfinger);
    case SDL_DROPFILE:
      s.pending.hovered_files.clear();
      s.pending.dropped_files.push_back(DroppedFile{std::string(e.drop.file ? e.drop.file : ""), "", ""});
      return repaint_only();
    case SDL_DROPBEGIN:
    case SDL_DROPCOMPLETE:
      return repaint_only();
    default: return {};
  }
}

RawInput gather_frame_input(InputBridgeState& s, const NativeWindow& w) {
  auto elapsed = elapsed_since(s.start_time);
  s.pending.time = std::chrono::duration<double>(elapsed).count();
  PhysicalSize inner = w.inner_size();
  float ppp = pixels_per_point(s, w);
  Vec2 size{static_cast<float>(inner.w) / ppp, static_cast<float>(inner.h) / ppp};
  if (size.x > 0.0f && size.y > 0.0f) {
    s.pending.screen_rect = Rect{{0.0f, 0.0f}, size};
  } else {
    s.pending.screen_rect.reset();
  }
  s.pending.viewport_id = s.viewport_id;
  s.pending.viewports[s.viewport_id].native_pixels_per_point = static_cast<float>(w.scale_factor());
  return s.pending.take();
}

}  // namespace qm::input
