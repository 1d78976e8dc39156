#pragma once
// The session's keyboard shortcuts, all with Ctrl, Alt and Shift held: Z zoom and display
// controls, F transfers drawer, U upload picker, P command palette, V "V1 features",
// D diagnostics, C chat, Q disconnect. And the user's disconnect itself.

#include <optional>
#include <vector>

#include "client/native/app/ui_state.hpp"
#include "input_bridge/input_event.hpp"

namespace qm {
struct SessionLinks;
}

namespace qm::native {

// Whether the frame's input holds a press of `key` with Ctrl, Alt and Shift held.
// Several presses count once. The modifiers are those the press came with, or the
// frame's; so a shortcut typed within one frame still counts, whatever the order in which
// the keys are released. The window-input bridge leaves C, X and V pressed with all three
// as key presses (not Copy, Cut or Paste), so they count like every other letter; a
// clipboard event never fires a shortcut.
bool shortcut_fired(const std::vector<input::InputEvent>& events, const input::Modifiers& frame_modifiers,
                    input::Key key);

// The user leaves the session: the session's flags first (user disconnected, then stop
// requested), then the ended screen as the frame's next state.
void user_disconnect(SessionLinks& links, std::optional<UiState>& next_state);

inline constexpr const char* kUserDisconnectMessage = "user disconnect";

}  // namespace qm::native
