#include "client/core/link/session_links.hpp"
#include "client/core/rfb/rfb_session.hpp"
#include "client/native/screens/session_frame.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include "client/native/app/session_shortcuts.hpp"
#include "client/native/chat/chat_window.hpp"
#include "client/native/files/picker_actions.hpp"
#include "client/native/files/transfers_drawer.hpp"
#include "client/native/frame/client_app.hpp"
#include "client/native/printing/print_prompt.hpp"
#include "client/native/screens/screens.hpp"
#include "client/native/screens/session_screen.hpp"
#include "client/native/screens/command_palette.hpp"
#include "client/native/screens/diagnostics.hpp"
#include "client/native/session/perf_metrics.hpp"
#include "client/native/ui/frame_panels.hpp"
#include "client/native/ui/theme.hpp"

namespace qm::native {

namespace {

using input::Key;

constexpr ImGuiWindowFlags kAreaFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                                        ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                                        ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav;

// A floating area on the foreground layer: a frame with the given margin, a 1-point
// amber outline and `fill`.
bool begin_area(const char* id, ImVec2 pos, ImVec2 pivot, float margin, ImU32 fill) {
  ImGui::SetNextWindowPos(pos, ImGuiCond_Always, pivot);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(margin, margin));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
  ImGui::PushStyleColor(ImGuiCol_Border, ui::kAmber);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, fill);
  const bool open = ImGui::Begin(id, nullptr, kAreaFlags);
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  return open;
}

void end_area() {
  ImGui::End();
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(2);
}

void perf_metrics_step(FramePanels& panels, const FrameContext& frame, const ConnectedSession& session) {
  std::atomic<std::uint64_t>& gate = last_perf_second();
  if (!perf_metrics_due(gate, frame.input.time) || !session.rfb) return;
  PerfFrame pf;
  pf.frame_time = frame.input.time;
  pf.cpu_seconds = frame.previous_frame_cpu_seconds;
  pf.rfb = read_rfb_stats(*session.rfb->stats);
  if (session.mux_stats) pf.mux = read_mux_stats(*session.mux_stats);
  pf.session_drops = session_drops.load(std::memory_order_relaxed);
  if (auto m = perf_metrics_tick(gate, panels.perf_snapshot, pf, now_mono())) emit_perf_metrics(*m);
}

}  // namespace

void session_frame(FramePanels& panels, FrameContext& frame, ConnectedSession& session, ImVec2 pos, ImVec2 size,
                   std::optional<UiState>& next_state) {
  const input::RawInput& in = frame.input;
  auto fired = [&](Key key) { return shortcut_fired(in.events, in.modifiers, key); };
  const ImVec2 display = ImGui::GetIO().DisplaySize;

  // Perf metrics.
  perf_metrics_step(panels, frame, session);

  // The update notice arrives with its screen.

  // Zoom and display controls.
  if (fired(Key::Z)) panels.show_fit_controls = !panels.show_fit_controls;
  if (panels.show_fit_controls) {
    if (begin_area("##fit_controls", ImVec2(display.x - 12.0f, 12.0f), ImVec2(1.0f, 0.0f), 8.0f, ui::kDeep)) {
      if (fit_scale_controls(panels.show_fit_controls, session.view)) frame.request_repaint();
    }
    end_area();
  }

  // Uploads: with an upload context, F toggles the transfers drawer, U opens the upload
  // picker, the drawer floats in the bottom-right corner, files hovering over the window
  // show whether they may be dropped, and dropped files are uploaded.
  const std::optional<UploadContext> upload = session.links ? session.links->upload.copy() : std::nullopt;
  if (upload) {
    if (fired(Key::F)) panels.show_transfers = !panels.show_transfers;
    if (fired(Key::U) && upload->abilities.file_upload) {
      panels.show_transfers = true;
      start_picker_thread(PickerAction::UploadFiles, *upload);
    }
    if (panels.show_transfers) {
      if (begin_area("##transfers", ImVec2(display.x - 12.0f, display.y - 12.0f), ImVec2(1.0f, 1.0f), 10.0f,
                     ui::kDeep)) {
        transfer_list_panel(panels.show_transfers, *upload, panels.transfers_flag);
      }
      end_area();
    }
    if (!in.hovered_files.empty()) {
      const bool allowed = upload->abilities.file_upload;
      if (begin_area("##drop_overlay", ImVec2(display.x * 0.5f, display.y * 0.5f), ImVec2(0.5f, 0.5f), 14.0f,
                     allowed ? ui::kDeep : ui::kAlert)) {
        if (allowed) {
          drop_overlay("Drop to upload", "Files will be sent to your Quillmarsh workspace");
        } else {
          drop_overlay("Upload unavailable", "This session does not allow file uploads");
        }
      }
      end_area();
    }
    if (!in.dropped_files.empty()) {
      panels.show_transfers = true;
      std::vector<std::optional<std::string>> dropped;
      for (const auto& f : in.dropped_files) dropped.push_back(f.path);
      handle_dropped_files(*upload, dropped);
    }
  }

  // Shortcuts.
  if (fired(Key::P)) panels.show_palette = !panels.show_palette;
  if (fired(Key::V)) panels.show_v1_features = !panels.show_v1_features;
  if (fired(Key::D)) panels.show_diagnostics = !panels.show_diagnostics;
  if (fired(Key::C)) panels.show_chat = !panels.show_chat;

  // The command palette, on its own copy of the upload context. Its "Upload files"
  // starts the picker once file transfer provides one.
  bool palette_disconnect = false;
  if (panels.show_palette) {
    PaletteInputs palette{session.links ? session.links->upload.copy() : std::nullopt,
                          panels.show_transfers,
                          panels.show_fit_controls,
                          panels.show_diagnostics,
                          panels.show_chat,
                          palette_disconnect,
                          session.abilities,
                          {}};
    show_command_palette(panels.show_palette, palette);
  }

  // Diagnostics, from a snapshot made now.
  if (panels.show_diagnostics) {
    const DiagnosticsSnapshot snapshot = make_diagnostics_snapshot(session, now_mono());
    show_diagnostics_window(panels.show_diagnostics, &snapshot);
  }

  // Chat, on a copy of the chat link.
  if (panels.show_chat) {
    const std::optional<ChatLink> chat = session.links ? session.links->chat_link.copy() : std::nullopt;
    show_chat_window(panels.show_chat, session.abilities.chat, chat, ctrl_enter_pressed(in));
  }

  // Account setup arrives with its window.

  // Disconnect.
  if ((palette_disconnect || fired(Key::Q)) && session.links) user_disconnect(*session.links, next_state);

  // The session view, still drawn in the frame of a disconnect.
  session_view_panel(frame, session, pos, size);

  // The print prompt.
  if (session.links) print_prompt(*session.links);
}

}  // namespace qm::native
