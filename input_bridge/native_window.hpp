#pragma once
// What the bridge needs of the native window and of the GUI toolkit, as two small
// interfaces. The SDL window implements the first (sdl_window.hpp), the ImGui feeder
// the second (imgui_feed.hpp); tests use fakes of both.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::input {

struct PhysicalSize {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

struct PhysicalPos {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPos&, const PhysicalPos&) = default;
};

struct PhysicalRect {
  PhysicalPos pos;
  PhysicalSize size;
  friend bool operator==(const PhysicalRect&, const PhysicalRect&) = default;
};

// The 35 pointer shapes the GUI can ask for.
enum class CursorIcon : std::uint8_t {
  Default, None, ContextMenu, Help, PointingHand, Progress, Wait, Cell, Crosshair, Text, VerticalText, Alias,
  Copy, Move, NoDrop, NotAllowed, Grab, Grabbing, AllScroll, ResizeHorizontal, ResizeNeSw, ResizeNwSe,
  ResizeVertical, ResizeEast, ResizeSouthEast, ResizeSouth, ResizeSouthWest, ResizeWest, ResizeNorthWest,
  ResizeNorth, ResizeNorthEast, ResizeColumn, ResizeRow, ZoomIn, ZoomOut,
};

// The CSS cursor keyword for a shape ("default", "text", "ew-resize", ...); "none" hides it.
const char* cursor_keyword(CursorIcon icon);

struct IconData {
  std::vector<std::uint8_t> rgba;  // 4 bytes a pixel, rows top to bottom
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

enum class WindowLevel : std::uint8_t { Normal, AlwaysOnBottom, AlwaysOnTop };
enum class CursorGrab : std::uint8_t { None, Confined, Locked };
enum class UserAttention : std::uint8_t { Reset, Critical, Informational };
enum class ResizeDirection : std::uint8_t { North, South, East, West, NorthEast, SouthEast, NorthWest, SouthWest };
enum class ImePurpose : std::uint8_t { Normal, Password, Terminal };
enum class SystemTheme : std::uint8_t { System, Light, Dark };

// An operation's outcome: nothing on success, else the window system's error text.
using WindowOpError = std::optional<std::string>;

class NativeWindow {
 public:
  virtual ~NativeWindow() = default;

  // Queries.
  virtual PhysicalSize inner_size() const = 0;
  virtual double scale_factor() const = 0;
  // Client area on the screen (origin and size) and the outer frame; none when the
  // window cannot report its position.
  virtual std::optional<PhysicalRect> inner_rect() const = 0;
  virtual std::optional<PhysicalRect> outer_rect() const = 0;
  virtual std::optional<PhysicalSize> monitor_size() const = 0;
  virtual std::string title() const = 0;
  virtual std::optional<bool> is_minimized() const = 0;
  virtual bool is_maximized() const = 0;
  virtual bool is_fullscreen() const = 0;
  virtual bool has_focus() const = 0;
  // Whether the right Alt key is AltGr in the keyboard's layout as it is now (a level-3
  // shift or a mode switch, as German and French layouts make it): it then picks the
  // characters of the keys pressed with it and is no Alt.
  virtual bool right_alt_is_altgr() const = 0;

  // Output of each frame.
  virtual void set_cursor_visible(bool visible) = 0;
  virtual void set_cursor_icon(CursorIcon icon) = 0;
  virtual void set_ime_allowed(bool allowed) = 0;
  virtual void set_ime_cursor_area(float x, float y, float w, float h) = 0;
  virtual WindowOpError open_url(const std::string& url) = 0;

  // Viewport commands.
  virtual void set_title(const std::string& title) = 0;
  virtual WindowOpError set_transparent(bool transparent) = 0;
  virtual void set_visible(bool visible) = 0;
  virtual WindowOpError start_drag() = 0;
  virtual void set_outer_position(PhysicalPos pos) = 0;
  // Returns the new size when the window applied it at once.
  virtual std::optional<PhysicalSize> request_inner_size(PhysicalSize size) = 0;
  virtual void set_min_inner_size(std::optional<PhysicalSize> size) = 0;
  virtual void set_max_inner_size(std::optional<PhysicalSize> size) = 0;
  virtual WindowOpError set_resize_increments(std::optional<PhysicalSize> size) = 0;
  virtual WindowOpError begin_resize(ResizeDirection direction) = 0;
  virtual void set_resizable(bool resizable) = 0;
  virtual WindowOpError enable_buttons(bool close, bool minimize, bool maximize) = 0;
  virtual void set_minimized(bool minimized) = 0;
  virtual void set_maximized(bool maximized) = 0;
  virtual void set_fullscreen(bool fullscreen) = 0;
  virtual void set_decorations(bool decorations) = 0;
  virtual WindowOpError set_window_level(WindowLevel level) = 0;
  virtual WindowOpError set_icon(const IconData* icon) = 0;  // null removes it
  virtual WindowOpError set_ime_purpose(ImePurpose purpose) = 0;
  virtual void focus_window() = 0;
  virtual WindowOpError request_user_attention(UserAttention attention) = 0;
  virtual WindowOpError set_theme(SystemTheme theme) = 0;
  virtual WindowOpError set_content_protected(bool on) = 0;
  virtual WindowOpError set_cursor_position(PhysicalPos pos) = 0;
  virtual WindowOpError set_cursor_grab(CursorGrab grab) = 0;
  virtual WindowOpError set_cursor_hittest(bool hittest) = 0;
};

// What the bridge asks of the GUI toolkit.
class ToolkitContext {
 public:
  virtual ~ToolkitContext() = default;
  virtual float zoom_factor() const = 0;
  virtual bool wants_keyboard_input() const = 0;  // a widget has keyboard focus
  virtual bool wants_pointer_input() const = 0;
  virtual bool is_using_pointer() const = 0;  // a drag or click on the GUI is under way
};

}  // namespace qm::input
