#pragma once

#include <cstdint>

namespace qm::native {

// Where the session window goes: full screen on the current monitor, or one borderless
// window over the union of all monitors. Outside a session the window is windowed.
enum class ScreenMode : std::uint8_t { ThisScreen = 0, AllScreens = 1 };

inline ScreenMode screen_mode_from_all_screens(bool all_screens) {
  return all_screens ? ScreenMode::AllScreens : ScreenMode::ThisScreen;
}

}  // namespace qm::native
