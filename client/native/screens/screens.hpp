#pragma once
// The screens drawn in the central panel, one per UiState variant, and the chrome
// around them (header, About, "V1 features", diagnostics). A screen edits its own
// variant's fields in place and moves on only by filling `next_state`, which the frame
// applies after drawing.

#include <optional>
#include <string_view>

#include "client/native/session/gui_texture.hpp"
#include "client/native/app/ui_state.hpp"

namespace qm::native {

// Built by the session frame while a session's diagnostics are open.
struct DiagnosticsSnapshot;

// Built while the endpoint screen's diagnostics are open.
struct SupportSnapshot {
  std::string endpoint_id;
  std::string session_id;
  std::string join_id;
  std::string relay_status;
  std::optional<std::string> latest_frame;  // "{id} ({w}x{h})"
  std::optional<std::string> last_error;
};

void login_screen(Login& state, const GuiTexture* logo, std::optional<UiState>& next_state);
void connecting_screen(const ConnectRequest& state, const GuiTexture* logo);
void ended_screen(const Ended& state, std::optional<UiState>& next_state);

void header_panel(bool& show_about, bool& show_v1_features, bool& show_diagnostics);
void about_panel(const GuiTexture* logo);
void v1_features_panel(bool& do_not_show, bool& close_requested);
void diagnostics_panel(const DiagnosticsSnapshot* snapshot);
void support_snapshot_panel(const SupportSnapshot& snapshot);

// "Quillmarsh diagnostics", default width 520, close button bound to `open`.
void show_diagnostics_window(bool& open, const DiagnosticsSnapshot* snapshot);
// The same window with the support snapshot, sized to its rows every frame.
void show_support_snapshot_window(bool& open, const SupportSnapshot& snapshot);

}  // namespace qm::native
