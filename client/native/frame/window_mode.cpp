/*
 * Turns the UI state into a window mode, the mode into an ordered list of viewport commands, and
 * then follows the window frame by frame until it shows that mode. begin() forgets the shape seen
 * in the last switch. done() has to run first in a frame, because it records the window's shape
 * and how long it has held; ask_again() and look_again_in() decide from that record.
 */
#include "client/native/frame/window_mode.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qm::native {

std::string_view window_mode_name(WindowMode mode) {
  switch (mode) {
    case WindowMode::ThisScreen: return "this screen";
    case WindowMode::AllScreens: return "all screens";
    case WindowMode::Windowed: return "windowed";
  }
  return "windowed";
}

WindowMode wanted_window_mode(const UiState& state) {
  if (const auto* s = std::get_if<ConnectedSession>(&state)) {
    return s->screen_mode == ScreenMode::AllScreens ? WindowMode::AllScreens : WindowMode::ThisScreen;
  }
  return WindowMode::Windowed;
}

std::vector<input::ViewportCommand> window_mode_commands(WindowMode mode, const std::optional<MonitorBounds>& layout) {
  namespace vc = input::vc;
  const float inf = std::numeric_limits<float>::infinity();
  switch (mode) {
    case WindowMode::Windowed:
      // Full screen and maximized are left before size and place are sent; the infinite maximum
      // lifts the upper size limit.
      return {vc::Fullscreen{false}, vc::Maximized{false},       vc::Decorations{true},        vc::Resizable{true},
              vc::MinInnerSize{{480, 680}}, vc::MaxInnerSize{{inf, inf}}, vc::InnerSize{{520, 700}},
              vc::OuterPosition{{80, 80}}};
    case WindowMode::ThisScreen:
      return {vc::Decorations{true}, vc::Resizable{true}, vc::Fullscreen{true}};
    case WindowMode::AllScreens:
      if (!layout) return {vc::Fullscreen{true}};
      return {vc::Fullscreen{false},
              vc::Maximized{false},
              vc::Decorations{false},
              vc::Resizable{false},
              vc::OuterPosition{{layout->x, layout->y}},
              vc::InnerSize{{layout->width, layout->height}}};
  }
  return {};
}

namespace {

// Sizes and places in points, from whole pixels: within a point is the same.
bool near(float a, float b) { return std::fabs(a - b) < 1.0f; }

}  // namespace

void WindowModeSwitch::begin(WindowMode mode, const std::optional<MonitorBounds>& layout, double now) {
  active_ = true;
  mode_ = mode;
  layout_ = layout;
  began_ = now;
  shape_.reset();
  asked_again_ = 0;
}

bool WindowModeSwitch::shows_mode(const input::ViewportInfo& w) const {
  const bool fullscreen = w.fullscreen.value_or(false);
  // Size and place are not compared, so a window of another size still counts as windowed.
  if (mode_ == WindowMode::Windowed) return !fullscreen;
  if (!w.inner_rect) return false;
  const input::Rect& r = *w.inner_rect;
  if (mode_ == WindowMode::AllScreens && layout_) {
    return !fullscreen && near(r.min.x, layout_->x) && near(r.min.y, layout_->y) &&
           near(r.max.x - r.min.x, layout_->width) && near(r.max.y - r.min.y, layout_->height);
  }
  return fullscreen && w.monitor_size && near(r.max.x - r.min.x, w.monitor_size->x) &&
         near(r.max.y - r.min.y, w.monitor_size->y);
}

bool WindowModeSwitch::done(const input::ViewportInfo* window, double now) {
  if (!active_) return true;
  const Shape shape = window ? Shape{window->inner_rect, window->fullscreen.value_or(false)} : Shape{};
  // Any difference, even below a point, restarts the settle time; after begin() no shape is
  // stored, so the first call records one.
  if (shape != shape_) {
    shape_ = shape;
    shape_since_ = now;
  }
  shown_ = window && shows_mode(*window);
  if ((shown_ && now - shape_since_ >= kModeSettleSeconds) || now - began_ >= kModeSwitchLimitSeconds) active_ = false;
  return !active_;
}

bool WindowModeSwitch::may_ask_again() const {
  return active_ && shape_ && shape_->inner && !shown_ && asked_again_ < kMaxAsksAgain;
}

// With a wrong shape held since 1.0 s, the first repeat goes out at 1.25 s and the next at 1.5 s.
std::vector<input::ViewportCommand> WindowModeSwitch::ask_again(double now) {
  if (!may_ask_again() || now - shape_since_ < kAskAgainSeconds) return {};
  ++asked_again_;
  // The next try waits for the window to keep a shape again.
  shape_since_ = now;
  return window_mode_commands(mode_, layout_);
}

// A right shape seen at 1.0 s in a switch begun at 0.8 s gives 0.3 at 1.2 s. Once the settle time
// has passed, the limit (here 3.8 s) or a pending repeat sets the wait.
std::optional<double> WindowModeSwitch::look_again_in(double now) const {
  if (!active_) return std::nullopt;
  const double settle = shape_since_ + kModeSettleSeconds - now;
  const double limit = began_ + kModeSwitchLimitSeconds - now;
  double next = settle > 0 ? settle : limit;
  if (may_ask_again()) next = std::min(next, shape_since_ + kAskAgainSeconds - now);
  return std::max(0.0, std::min(next, limit));
}

}  // namespace qm::native
