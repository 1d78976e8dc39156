/*
 * Turns the input records into readable text and hands a frame's input over to the GUI. The
 * describing half visits the event variant and builds one string from shared helpers for vectors,
 * modifiers and key names. The hand-over half splits the bridge's pending record: what belongs to
 * one frame leaves it, and what persists is copied and stays.
 */
#include "input_bridge/input_event.hpp"

#include <array>
#include <cstdio>

namespace qm::input {

namespace {

// Indexed by a key's numeric value, so the order must match the Key enum: Escape is 4 and Copy is
// 15 in both. A surplus name fails to compile, but a shortage leaves empty names at the end.
constexpr std::array<std::string_view, kKeyCount> kKeyNames = {
    "ArrowDown", "ArrowLeft", "ArrowRight", "ArrowUp",
    "Escape", "Tab", "Backspace", "Enter", "Space", "Insert", "Delete", "Home", "End", "PageUp", "PageDown",
    "Copy", "Cut", "Paste",
    "Colon", "Comma", "Backslash", "Slash", "Pipe", "Questionmark", "OpenBracket", "CloseBracket", "Backtick",
    "Minus", "Period", "Plus", "Equals", "Semicolon", "Quote",
    "Num0", "Num1", "Num2", "Num3", "Num4", "Num5", "Num6", "Num7", "Num8", "Num9",
    "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O", "P", "Q", "R", "S", "T", "U",
    "V", "W", "X", "Y", "Z",
    "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12", "F13", "F14", "F15", "F16", "F17",
    "F18", "F19", "F20", "F21", "F22", "F23", "F24", "F25", "F26", "F27", "F28", "F29", "F30", "F31", "F32", "F33",
    "F34", "F35",
};

std::string fmt_vec(Vec2 v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "(%g, %g)", static_cast<double>(v.x), static_cast<double>(v.y));
  return buf;
}

// Each name ends in a plus so that a key name can follow directly. The bridge sets command
// together with ctrl, so Ctrl+A gives "ctrl+cmd+" before the "A".
std::string fmt_mods(const Modifiers& m) {
  std::string s;
  if (m.ctrl) s += "ctrl+";
  if (m.alt) s += "alt+";
  if (m.shift) s += "shift+";
  if (m.command) s += "cmd+";
  if (m.mac_cmd) s += "maccmd+";
  return s;
}

}  // namespace

std::string_view key_name(Key key) {
  auto i = static_cast<std::size_t>(key);
  // Count_ and values past it get "?" instead of reading beyond the table.
  return i < kKeyNames.size() ? kKeyNames[i] : std::string_view("?");
}

bool is_character_key(Key key) {
  const auto in = [key](Key first, Key last) {
    return static_cast<int>(key) >= static_cast<int>(first) && static_cast<int>(key) <= static_cast<int>(last);
  };
  // The ranges rely on the enum's order: a key inserted between Colon and Quote would count as a
  // character key. Enter and Tab lie outside them and give false.
  return key == Key::Space || in(Key::Colon, Key::Quote) || in(Key::Num0, Key::Num9) || in(Key::A, Key::Z);
}

// The visitor needs an overload for every alternative of InputEvent; adding an event type without
// one stops the build. Buttons and touch phases print as enum numbers, so Secondary shows as 1.
std::string describe(const InputEvent& e) {
  struct V {
    std::string operator()(const ev::PointerMoved& p) { return "PointerMoved" + fmt_vec(p.pos); }
    std::string operator()(const ev::PointerButtonEv& p) {
      return std::string("PointerButton(") + std::to_string(static_cast<int>(p.button)) +
             (p.pressed ? ", down, " : ", up, ") + fmt_mods(p.modifiers) + fmt_vec(p.pos) + ")";
    }
    std::string operator()(const ev::PointerGone&) { return "PointerGone"; }
    std::string operator()(const ev::Wheel& w) {
      return std::string("Wheel(") + (w.unit == WheelUnit::Line ? "line " : "point ") + fmt_vec(w.delta) + ")";
    }
    std::string operator()(const ev::Zoom& z) { return "Zoom(" + std::to_string(z.factor) + ")"; }
    std::string operator()(const ev::Touch& t) {
      return "Touch(" + std::to_string(t.id) + ", phase " + std::to_string(static_cast<int>(t.phase)) + ", " +
             fmt_vec(t.pos) + ")";
    }
    std::string operator()(const ev::KeyEv& k) {
      std::string s = "Key(" + fmt_mods(k.modifiers) + std::string(key_name(k.key));
      if (k.physical_key) s += " phys " + std::string(key_name(*k.physical_key));
      s += k.pressed ? ", down)" : ", up)";
      return s;
    }
    std::string operator()(const ev::Text& t) { return "Text(" + t.text + ")"; }
    std::string operator()(const ev::Copy&) { return "Copy"; }
    std::string operator()(const ev::Cut&) { return "Cut"; }
    std::string operator()(const ev::Paste& p) { return "Paste(" + p.text + ")"; }
    std::string operator()(const ev::WindowFocused& f) { return f.focused ? "Focused(true)" : "Focused(false)"; }
    std::string operator()(const ev::ImeEnabled&) { return "ImeEnabled"; }
    std::string operator()(const ev::ImePreedit& p) { return "ImePreedit(" + p.text + ")"; }
    std::string operator()(const ev::ImeCommit& c) { return "ImeCommit(" + c.text + ")"; }
    std::string operator()(const ev::ImeDisabled&) { return "ImeDisabled"; }
  };
  return std::visit(V{}, e);
}

RawInput RawInput::take() {
  RawInput out;
  out.viewport_id = viewport_id;
  out.viewports = viewports;
  // Cleared only after the map was copied, so a close request reaches exactly one frame.
  for (auto& [id, info] : viewports) info.close_requested = false;
  out.screen_rect = screen_rect;
  screen_rect.reset();
  out.max_texture_side = max_texture_side;
  // Sent once: later frames carry no limit until it is set again.
  max_texture_side.reset();
  out.time = time;
  out.modifiers = modifiers;
  out.events = std::move(events);
  // A moved-from vector has no promised contents, so clearing makes the next frame start empty.
  events.clear();
  out.hovered_files = hovered_files;
  out.dropped_files = std::move(dropped_files);
  dropped_files.clear();
  out.focused = focused;
  out.system_theme = system_theme;
  return out;
}

}  // namespace qm::input
