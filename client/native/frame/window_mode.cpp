#include "client/native/frame/window_mode.hpp"

#include <limits>

namespace qm::native {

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

}  // namespace qm::native
