#pragma once
// The per-frame input record that the window-input bridge gathers from SDL and hands to
// the GUI: an ordered list of input events plus the state that persists across frames
// (modifiers, focus, hovered files, theme). The GUI is fed from it, and the session view
// reads the same list, so nothing here knows about Dear ImGui or SDL.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm::input {

struct Vec2 {
  float x = 0.0f;
  float y = 0.0f;
  friend bool operator==(const Vec2&, const Vec2&) = default;
};

struct Rect {
  Vec2 min;
  Vec2 max;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// The GUI's key set. Values stay below 512 so they double as indexes into ImGui's
// KeysDown table.
enum class Key : std::uint16_t {
  ArrowDown, ArrowLeft, ArrowRight, ArrowUp,
  Escape, Tab, Backspace, Enter, Space, Insert, Delete, Home, End, PageUp, PageDown,
  Copy, Cut, Paste,
  Colon, Comma, Backslash, Slash, Pipe, Questionmark, OpenBracket, CloseBracket, Backtick,
  Minus, Period, Plus, Equals, Semicolon, Quote,
  Num0, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9,
  A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12, F13, F14, F15, F16, F17, F18, F19, F20,
  F21, F22, F23, F24, F25, F26, F27, F28, F29, F30, F31, F32, F33, F34, F35,
  Count_,
};

inline constexpr int kKeyCount = static_cast<int>(Key::Count_);

// "ArrowDown", "A", "Num0", "F33", ...
std::string_view key_name(Key key);

// Whether the key types a character (letters, digits, punctuation, space): its press
// reaches the session as text.
bool is_character_key(Key key);
inline Key letter_key(char upper) { return static_cast<Key>(static_cast<int>(Key::A) + (upper - 'A')); }
inline Key digit_key(int d) { return static_cast<Key>(static_cast<int>(Key::Num0) + d); }
inline Key function_key(int n) { return static_cast<Key>(static_cast<int>(Key::F1) + (n - 1)); }

struct Modifiers {
  bool alt = false;
  bool ctrl = false;
  bool shift = false;
  bool mac_cmd = false;
  bool command = false;  // Ctrl on this platform
  friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

enum class PointerButton : std::uint8_t { Primary, Secondary, Middle, Extra1, Extra2 };

enum class WheelUnit : std::uint8_t { Point, Line };

enum class TouchPhase : std::uint8_t { Start, Move, End, Cancel };

enum class Theme : std::uint8_t { Light, Dark };

namespace ev {

struct PointerMoved {
  Vec2 pos;
  friend bool operator==(const PointerMoved&, const PointerMoved&) = default;
};
struct PointerButtonEv {
  Vec2 pos;
  PointerButton button = PointerButton::Primary;
  bool pressed = false;
  Modifiers modifiers;
  friend bool operator==(const PointerButtonEv&, const PointerButtonEv&) = default;
};
struct PointerGone {
  friend bool operator==(const PointerGone&, const PointerGone&) = default;
};
// Positive y scrolls up (the content moves down); positive x moves the content right.
struct Wheel {
  WheelUnit unit = WheelUnit::Line;
  Vec2 delta;
  Modifiers modifiers;
  friend bool operator==(const Wheel&, const Wheel&) = default;
};
struct Zoom {
  float factor = 1.0f;
  friend bool operator==(const Zoom&, const Zoom&) = default;
};
struct Touch {
  std::uint64_t device_id = 0;
  std::uint64_t id = 0;
  TouchPhase phase = TouchPhase::Start;
  Vec2 pos;
  std::optional<float> force;
  friend bool operator==(const Touch&, const Touch&) = default;
};
struct KeyEv {
  Key key = Key::A;
  std::optional<Key> physical_key;
  bool pressed = false;
  bool repeat = false;
  Modifiers modifiers;
  friend bool operator==(const KeyEv&, const KeyEv&) = default;
};
struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};
struct Copy {
  friend bool operator==(const Copy&, const Copy&) = default;
};
struct Cut {
  friend bool operator==(const Cut&, const Cut&) = default;
};
struct Paste {
  std::string text;
  friend bool operator==(const Paste&, const Paste&) = default;
};
struct WindowFocused {
  bool focused = false;
  friend bool operator==(const WindowFocused&, const WindowFocused&) = default;
};
struct ImeEnabled {
  friend bool operator==(const ImeEnabled&, const ImeEnabled&) = default;
};
struct ImePreedit {
  std::string text;
  friend bool operator==(const ImePreedit&, const ImePreedit&) = default;
};
struct ImeCommit {
  std::string text;
  friend bool operator==(const ImeCommit&, const ImeCommit&) = default;
};
struct ImeDisabled {
  friend bool operator==(const ImeDisabled&, const ImeDisabled&) = default;
};

}  // namespace ev

using InputEvent = std::variant<ev::PointerMoved, ev::PointerButtonEv, ev::PointerGone, ev::Wheel, ev::Zoom, ev::Touch,
                                ev::KeyEv, ev::Text, ev::Copy, ev::Cut, ev::Paste, ev::WindowFocused, ev::ImeEnabled,
                                ev::ImePreedit, ev::ImeCommit, ev::ImeDisabled>;

// Short human-readable form for logs and test failure messages.
std::string describe(const InputEvent& e);

struct HoveredFile {
  std::string path;
  std::string mime;
  friend bool operator==(const HoveredFile&, const HoveredFile&) = default;
};

struct DroppedFile {
  std::optional<std::string> path;
  std::string name;
  std::string mime;
  friend bool operator==(const DroppedFile&, const DroppedFile&) = default;
};

struct ViewportInfo {
  std::optional<float> native_pixels_per_point;
  std::optional<Vec2> monitor_size;
  std::optional<Rect> inner_rect;
  std::optional<Rect> outer_rect;
  std::optional<bool> minimized;
  std::optional<bool> maximized;
  std::optional<bool> fullscreen;
  std::optional<bool> focused;
  std::string title;
  bool close_requested = false;  // a close event was appended
};

using ViewportId = std::uint64_t;
inline constexpr ViewportId kRootViewport = 0;

// Everything gathered since the previous frame.
struct RawInput {
  ViewportId viewport_id = kRootViewport;
  std::map<ViewportId, ViewportInfo> viewports;
  std::optional<Rect> screen_rect;
  std::optional<std::size_t> max_texture_side;
  double time = 0.0;  // seconds since the bridge was created
  Modifiers modifiers;
  std::vector<InputEvent> events;
  std::vector<HoveredFile> hovered_files;
  std::vector<DroppedFile> dropped_files;
  bool focused = false;
  std::optional<Theme> system_theme;

  // Hands the per-frame parts over and leaves the persistent ones (modifiers, focus,
  // hovered files, theme, viewport map) for the next frame.
  RawInput take();
};

}  // namespace qm::input
