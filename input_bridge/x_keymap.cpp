#include "input_bridge/x_keymap.hpp"

#include <SDL2/SDL_syswm.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <cstring>
#include <memory>

namespace qm::input {

namespace {

struct KeyboardDescFree {
  void operator()(XkbDescPtr desc) const { XkbFreeKeyboard(desc, XkbAllComponentsMask, True); }
};
using KeyboardDesc = std::unique_ptr<XkbDescRec, KeyboardDescFree>;

// The keycode XKB names `name` (at most four characters), or 0.
unsigned keycode_named(Display* display, XkbDescPtr desc, const char* name) {
  if (XkbGetNames(display, XkbKeyNamesMask, desc) != Success || !desc->names || !desc->names->keys) return 0;
  for (unsigned kc = desc->min_key_code; kc <= desc->max_key_code; ++kc) {
    if (std::strncmp(desc->names->keys[kc].name, name, XkbKeyNameLength) == 0) return kc;
  }
  return 0;
}

}  // namespace

bool x_right_alt_is_altgr(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!window || SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return false;
  Display* display = info.info.x11.display;
  // Read afresh at each press: a layout can change at any time (setxkbmap, a group
  // switch), and the right Alt is pressed at a person's pace.
  const KeyboardDesc desc(XkbGetMap(display, XkbKeySymsMask, XkbUseCoreKbd));
  if (!desc) return false;
  const unsigned kc = keycode_named(display, desc.get(), "RALT");
  if (kc == 0) return false;
  XkbStateRec state;
  if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) return false;
  const int groups = XkbKeyNumGroups(desc.get(), kc);
  if (groups <= 0) return false;
  // A key with fewer groups than the layout wraps the group into its own range, as the
  // server does by default.
  const KeySym sym = XkbKeySymEntry(desc.get(), kc, 0, state.group % groups);
  return sym == XK_ISO_Level3_Shift || sym == XK_Mode_switch;
}

}  // namespace qm::input
