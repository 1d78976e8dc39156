/*
 * Scans a frame's input events for a key press with Ctrl, Alt and Shift held, and ends a session
 * at the user's wish.
 */
#include "client/native/app/session_shortcuts.hpp"

#include "client/core/link/session_links.hpp"

namespace qm::native {

namespace {

bool all_three(const input::Modifiers& m) { return m.ctrl && m.alt && m.shift; }

}  // namespace

bool shortcut_fired(const std::vector<input::InputEvent>& events, const input::Modifiers& frame_modifiers,
                    input::Key key) {
  for (const auto& e : events) {
    if (const auto* k = std::get_if<input::ev::KeyEv>(&e)) {
      if (k->pressed && k->key == key && (all_three(k->modifiers) || all_three(frame_modifiers))) return true;
    }
  }
  return false;
}

void user_disconnect(SessionLinks& links, std::optional<UiState>& next_state) {
  // Set before the stop request: session_end_watcher returns on this flag without counting a drop
  // or replacing the screen.
  links.user_disconnected->store(true);
  links.stop_requested->store(true);
  next_state = UiState(Ended{kUserDisconnectMessage});
}

}  // namespace qm::native
