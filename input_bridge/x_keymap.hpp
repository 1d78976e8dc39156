#pragma once
// What the X server's keyboard map makes of a key, where SDL2 does not tell. Kept apart
// from the window's code: the X headers define names (None, Status, ...) that clash with
// ours.

#include <SDL2/SDL_video.h>

namespace qm::input {

// Whether the key named RALT (the right Alt key) is a level-3 shift or a mode switch in
// the current group of the window's keyboard map. SDL2 reports that key as the right Alt
// on every layout (scancode, keycode and modifier alike), so only the map can tell AltGr
// from Alt. False when the window is not on X11 or the map cannot be read.
bool x_right_alt_is_altgr(SDL_Window* window);

}  // namespace qm::input
