#pragma once
// Window modes: outside a session the window is an ordinary decorated window of the
// sign-in size; a session covers this screen or all screens, as its screen mode asks.
// The commands of a switch are sent once, on the first frame whose wanted mode differs
// from the one applied last.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "client/native/app/ui_state.hpp"
#include "input_bridge/viewport.hpp"

namespace qm::native {

enum class WindowMode : std::uint8_t { ThisScreen, AllScreens, Windowed };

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

}  // namespace qm::native
