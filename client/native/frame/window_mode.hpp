#pragma once
// Window modes: outside a session the window is an ordinary decorated window of the
// sign-in size; a session covers this screen or all screens, as its screen mode asks.
// The commands of a switch are sent once, on the first frame whose wanted mode differs
// from the one applied last; WindowModeSwitch follows the window until it has got there.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "client/native/app/ui_state.hpp"
#include "input_bridge/viewport.hpp"

namespace qm::native {

enum class WindowMode : std::uint8_t { ThisScreen, AllScreens, Windowed };

// "this screen", "all screens", "windowed".
std::string_view window_mode_name(WindowMode mode);

// The bounding box of all monitors, in points.
struct MonitorBounds {
  float x = 0, y = 0, width = 0, height = 0;
};

// The monitor-layout probe; none when no layout is known (all screens then behaves like
// this screen).
using MonitorLayoutProvider = std::function<std::optional<MonitorBounds>()>;

WindowMode wanted_window_mode(const UiState& state);

// The commands that switch the window to `mode`, in order.
std::vector<input::ViewportCommand> window_mode_commands(WindowMode mode, const std::optional<MonitorBounds>& layout);

// How long the window must keep the mode's shape before a switch counts as done, and
// how long a switch may take at most.
inline constexpr double kModeSettleSeconds = 0.5;
inline constexpr double kModeSwitchLimitSeconds = 3.0;
// A window that has kept a shape other than the mode's this long is switched again, at
// most kMaxAsksAgain times in one switch.
inline constexpr double kAskAgainSeconds = 0.25;
inline constexpr int kMaxAsksAgain = 4;

// Whether the window has got to the mode it was last switched to. The window does not
// take its new shape at once, nor in one step: the window layer reports the full-screen
// size as soon as it asks for it, and may report the old size again before the window
// manager's answer brings the new one. So a switch is done once the window shows the
// mode (full screen: the fullscreen state at its monitor's size; all screens: the
// layout's place and size) and has kept its shape for kModeSettleSeconds, or, for a window
// manager that never grants the mode, kModeSwitchLimitSeconds after it began. What the
// window does afterwards (the user taking it out of full screen) is no switch.
//
// A window manager may not do what it was asked once: it may place a window that has just
// lost its decorations by the frame it had (openbox: off by the frame's extents, or where
// the frame was), after the window layer has sent the place it was asked for, and a busy
// one may let a request to enter full screen go by. A window that keeps a shape other
// than the mode's is therefore sent the mode's commands again (ask_again), a bounded
// number of times.
class WindowModeSwitch {
 public:
  // The frame at `now` (seconds, any steady clock) sent the commands of a switch.
  void begin(WindowMode mode, const std::optional<MonitorBounds>& layout, double now);
  // Once a frame, with the window as that frame found it (none: not known); true when no
  // switch began.
  bool done(const input::ViewportInfo* window, double now);
  // After done(), once a frame: the mode's commands again, when the window has kept a
  // shape other than the mode's for kAskAgainSeconds; none otherwise.
  std::vector<input::ViewportCommand> ask_again(double now);
  // Times the present switch was asked again.
  int asked_again() const { return asked_again_; }
  // While a switch goes on: in how many seconds a frame must look again, since a window
  // that has stopped changing sends nothing that would build one.
  std::optional<double> look_again_in(double now) const;
  // Whether the window showed the mode when the last switch ended: one that ran out of
  // time may not have.
  bool shown() const { return shown_; }

 private:
  struct Shape {
    std::optional<input::Rect> inner;
    bool fullscreen = false;
    friend bool operator==(const Shape&, const Shape&) = default;
  };
  bool shows_mode(const input::ViewportInfo& window) const;
  // Whether the window, as last seen, is to be asked again once it has kept its shape.
  bool may_ask_again() const;

  bool active_ = false;
  WindowMode mode_ = WindowMode::Windowed;
  std::optional<MonitorBounds> layout_;
  double began_ = 0;
  std::optional<Shape> shape_;  // as last seen, and since when
  double shape_since_ = 0;
  bool shown_ = true;
  int asked_again_ = 0;
};

}  // namespace qm::native
