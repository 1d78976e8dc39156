#pragma once
// Full screen as the X window manager holds it. SDL2 reports a window full screen, and at
// the screen's size, as soon as it has asked the window manager, and asks only when its
// own idea changes: a request the window manager let go by leaves the window as it was
// while SDL says otherwise, and asking SDL again sends nothing. Kept apart from the
// window's code: the X headers define names (None, Status, ...) that clash with ours.

#include <SDL2/SDL_video.h>

#include <optional>

namespace qm::input {

// Whether the window manager holds `window` in full screen (its _NET_WM_STATE says so);
// none when the window is not on X11 or no window manager runs there (nothing but SDL's
// own idea can then tell).
std::optional<bool> x_wm_full_screen(SDL_Window* window);

// Asks the window manager to put `window` into full screen or out of it, as SDL2 asks once
// a window is mapped. False when the window is not on X11.
bool x_ask_wm_full_screen(SDL_Window* window, bool on);

}  // namespace qm::input
