#pragma once
// The session screen's own pieces: the session view in the central panel (the remote
// desktop drawn from its texture, and the panel's input turned into RFB commands), the
// zoom and display controls, and the notice shown while files are dragged over the
// window. The session frame (session_frame.hpp) places them.

#include <imgui.h>

#include <string_view>

#include "client/native/app/connected_session.hpp"
#include "client/native/ui/frame_context.hpp"
#include "client/native/session/session_view.hpp"

namespace qm::native {

struct SessionViewOutcome {
  bool paste_requested = false;
  bool focused = false;
};

// The remote desktop in the current window's content region, once a frame: texture
// upload, desktop-size request, drawing, then focus, zoom, pointer, wheel and keys.
// Ends early (both false, no input taken) when nothing can be drawn. `shortcut_keys`: the
// letters the frame takes with Ctrl, Alt and Shift this frame, which the workspace never
// gets.
SessionViewOutcome session_view_frame(FrameContext& frame, ConnectedSession& session, TextureUploader& uploader,
                                      bool file_paste_possible, const std::vector<input::Key>& shortcut_keys);

// The central panel's body: the session view, and a file-paste request to the clipboard
// thread when the view saw the gesture and the session takes files from the clipboard.
void session_view_panel(FrameContext& frame, ConnectedSession& session, ImVec2 pos, ImVec2 size,
                        const std::vector<input::Key>& shortcut_keys);

// The zoom and display controls; returns true when something changed (repaint).
bool fit_scale_controls(bool& open, SessionViewState& view);

// "Drop to upload" / "Upload unavailable" while files hover over the window.
void drop_overlay(std::string_view title, std::string_view line);

}  // namespace qm::native
