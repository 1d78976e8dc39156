#include "client/native/app/session_shortcuts.hpp"

#include "client/core/link/session_links.hpp"

namespace qm::native {

namespace {

bool all_three(const input::Modifiers& m) { return m.ctrl && m.alt && m.shift; }

}  // namespace

bool shortcut_fired(const std::vector<input::InputEvent>& events, const input::Modifiers& frame_modifiers,
                    input::Key key) {
  // The modifiers of the key events around a clipboard event tell whether it was typed
  // with all three held (the clipboard events carry none of their own).
  bool any_key_with_all_three = all_three(frame_modifiers);
  for (const auto& e : events) {
    if (const auto* k = std::get_if<input::ev::KeyEv>(&e); k && all_three(k->modifiers)) any_key_with_all_three = true;
  }
  for (const auto& e : events) {
    if (const auto* k = std::get_if<input::ev::KeyEv>(&e)) {
      if (k->pressed && k->key == key && (all_three(k->modifiers) || all_three(frame_modifiers))) return true;
      if (k->pressed && k->key == input::Key::Paste && key == input::Key::V &&
          (all_three(k->modifiers) || all_three(frame_modifiers))) {
        return true;
      }
    } else if (any_key_with_all_three) {
      if (key == input::Key::C && std::holds_alternative<input::ev::Copy>(e)) return true;
      if (key == input::Key::X && std::holds_alternative<input::ev::Cut>(e)) return true;
      if (key == input::Key::V && std::holds_alternative<input::ev::Paste>(e)) return true;
    }
  }
  return false;
}

void user_disconnect(SessionLinks& links, std::optional<UiState>& next_state) {
  links.user_disconnected->store(true);
  links.stop_requested->store(true);
  next_state = UiState(Ended{kUserDisconnectMessage});
}

}  // namespace qm::native
