#pragma once
// Floating windows (the diagnostics, the chat, About, ...) stay where the user put them,
// but never out of reach: when the client's window shrinks (a session that ends from full
// screen, a window made smaller), each that now reaches past its edges comes back inside.

#include <imgui.h>

namespace qm::native::ui {

// Moves every floating window (a top-level window the user can move, open or closed)
// that passes the edges of `display` back inside it, and shrinks one larger than it where
// the user could resize it. Call between frames, before any window of the frame begins.
void bring_floating_windows_into(ImVec2 display);

// Calls bring_floating_windows_into when `display` is narrower or lower than `last`,
// then sets `last` to it.
void keep_floating_windows_in_view(ImVec2 display, ImVec2& last);

}  // namespace qm::native::ui
