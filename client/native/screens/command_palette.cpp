#include "client/native/screens/command_palette.hpp"

#include <imgui.h>

#include <array>
#include <cfloat>

#include "client/native/ui/widgets.hpp"

namespace qm::native {

using namespace ui;

void apply_palette_action(PaletteAction action, PaletteInputs& in) {
  switch (action) {
    case PaletteAction::UploadFiles:
      if (!in.upload) return;
      if (in.upload->abilities.file_upload) {
        in.show_transfers = true;
        if (in.start_upload_picker) in.start_upload_picker(*in.upload);
      } else if (in.upload->board) {
        std::lock_guard<std::mutex> lock(in.upload->board->mutex);
        in.upload->board->board.notices.emplace_back(kUploadDisabledNotice);
      }
      return;
    case PaletteAction::TransferHistory: in.show_transfers = true; return;
    case PaletteAction::ZoomDisplay: in.show_fit_controls = true; return;
    case PaletteAction::Diagnostics: in.show_diagnostics = true; return;
    case PaletteAction::Chat: in.show_chat = true; return;
    case PaletteAction::Disconnect: in.disconnect = true; return;
  }
}

std::vector<std::pair<std::string_view, bool>> session_features(const Abilities& a) {
  return {{"Chat", a.chat},
          {"Audio", a.audio},
          {"Recording", a.recording},
          {"Remote shell", a.remote_shell},
          {"Elevated shell", a.remote_shell_elevated},
          {"Collaboration", a.collaboration}};
}

void command_palette(PaletteInputs& in) {
  text("Workspace actions", strong(18.0f, kInk));
  text("Hidden controls for the current Quillmarsh workspace.", plain(kBodySize, kInk));
  add_space(8.0f);

  struct Button {
    const char* id;
    const char* label;
    PaletteAction action;
  };
  static constexpr std::array<Button, 6> kButtons = {{
      {"##pal-upload", "Upload files", PaletteAction::UploadFiles},
      {"##pal-history", "Transfer history", PaletteAction::TransferHistory},
      {"##pal-zoom", "Zoom/display", PaletteAction::ZoomDisplay},
      {"##pal-diagnostics", "Diagnostics", PaletteAction::Diagnostics},
      {"##pal-chat", "Chat", PaletteAction::Chat},
      {"##pal-disconnect", "Disconnect", PaletteAction::Disconnect},
  }};
  // One row that wraps at the window's width.
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  for (std::size_t i = 0; i < kButtons.size(); ++i) {
    if (i > 0) {
      const float next_w = plain_button_size(kButtons[i].label).x;
      const float gap = ImGui::GetStyle().ItemSpacing.x;
      if (ImGui::GetItemRectMax().x + gap + next_w <= right) ImGui::SameLine();
    }
    if (plain_button(kButtons[i].id, kButtons[i].label, kInk)) apply_palette_action(kButtons[i].action, in);
  }

  ImGui::Separator();
  text("Session features", strong(13.0f, kInk));
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(6.0f, 2.0f));
  if (ImGui::BeginTable("##pal-features", 2, ImGuiTableFlags_SizingFixedFit)) {
    for (const auto& [name, granted] : session_features(in.abilities)) {
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      text(name, plain(kBodySize, kInk));
      ImGui::TableNextColumn();
      text(granted ? "granted" : "denied", plain(kBodySize, granted ? kDeep : kAmber));
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();

  ImGui::Separator();
  text("Shortcuts", strong(13.0f, kInk));
  for (const char* line : {"Upload files: Ctrl+Alt+Shift+U", "Transfer history: Ctrl+Alt+Shift+F",
                           "Zoom/display: Ctrl+Alt+Shift+Z", "Diagnostics: Ctrl+Alt+Shift+D", "Chat: Ctrl+Alt+Shift+C",
                           "Disconnect: Ctrl+Alt+Shift+Q"}) {
    text(line, plain(kBodySize, kInk));
  }
  add_space(6.0f);
  wrapped_text("Inside the workspace, use Quillmarsh Uploads, Available Apps, or Request App.", plain(kBodySize, kAmber));
}

void show_command_palette(bool& open, PaletteInputs& in) {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  // Anchored at the centre on every frame: a palette left open when a session ended opens
  // on the next session's first frame, while the window still has the sign-in size.
  ImGui::SetNextWindowPos(ImVec2(display.x * 0.5f, display.y * 0.5f), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  // 420 wide and as tall as its content. A size with a zero height asked for every frame
  // would measure the window again on each one, and a window being measured asks for the
  // next frame at once: fitting it with AlwaysAutoResize inside a fixed width does not.
  ImGui::SetNextWindowSizeConstraints(ImVec2(420.0f, 0.0f), ImVec2(420.0f, FLT_MAX));
  if (ImGui::Begin("Quillmarsh command palette", &open,
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                       ImGuiWindowFlags_NoMove)) {
    command_palette(in);
  }
  ImGui::End();
}

}  // namespace qm::native
