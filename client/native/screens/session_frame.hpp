#pragma once
// Everything the frame draws and decides while a workspace session is on screen, with
// the UiState lock held: the perf metrics event, the zoom and display controls, the
// drop notice, the session's keyboard shortcuts, the user's disconnect and the session
// view in the central panel. The update notice, the transfers drawer and upload picker,
// dropped files, the command palette, the session's diagnostics snapshot, chat, account
// setup, the print prompt and the alert of a failed download or print each have their
// marked place in session_frame.cpp.

#include <imgui.h>

#include <optional>

#include "client/native/app/connected_session.hpp"
#include "client/native/ui/frame_context.hpp"
#include "client/native/app/ui_state.hpp"

namespace qm::rt {
class RuntimeHandle;
}

namespace qm::native {

struct FramePanels;

// `pos` and `size`: the central panel's place in the window.
void session_frame(FramePanels& panels, FrameContext& frame, ConnectedSession& session, const UiStateHandle& ui,
                   const rt::RuntimeHandle& rt, ImVec2 pos, ImVec2 size, std::optional<UiState>& next_state);

}  // namespace qm::native
