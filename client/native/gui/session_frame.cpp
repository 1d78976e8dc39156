#include "client/native/gui/session_frame.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "client/native/account_setup.hpp"
#include "client/native/gui/client_app.hpp"
#include "client/native/gui/screens.hpp"
#include "client/native/gui/session_screen.hpp"
#include "client/native/gui/theme.hpp"
#include "client/native/perf_metrics.hpp"
#include "client/native/screens/account_screens.hpp"
#include "client/native/session_shortcuts.hpp"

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

void perf_metrics_step(ClientApp& app, const FrameContext& frame, const ConnectedSession& session) {
  std::atomic<std::uint64_t>& gate = last_perf_second();
  if (!perf_metrics_due(gate, frame.input.time) || !session.rfb) return;
  PerfFrame pf;
  pf.frame_time = frame.input.time;
  pf.cpu_seconds = frame.previous_frame_cpu_seconds;
  pf.rfb = read_rfb_stats(*session.rfb->stats);
  if (session.mux_stats) pf.mux = read_mux_stats(*session.mux_stats);
  pf.session_drops = session_drops.load(std::memory_order_relaxed);
  if (auto m = perf_metrics_tick(gate, app.perf_snapshot, pf, now_mono())) emit_perf_metrics(*m);
}

float update_notice_panel(broker::UpdateHint& hint, ImVec2 pos, float width) {
  // Sized from the content measured in the previous frame, so the panel follows a
  // wrapped row without auto-sizing against itself.
  static float content_height = 20.0f;
  const float margin = 8.0f;
  const float h = std::max(20.0f, content_height) + margin * 2.0f;
  ImGui::SetNextWindowPos(pos);
  ImGui::SetNextWindowSize(ImVec2(width, h));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(margin, margin));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ui::kTint);
  ImGui::Begin("##update_notice", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoBringToFrontOnFocus);
  const float top = ImGui::GetCursorPosY();
  update_notice(hint, hint.dismissed, system_url_opener());
  content_height = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y - top;
  const ImVec2 wpos = ImGui::GetWindowPos();
  ImGui::GetWindowDrawList()->AddLine(ImVec2(wpos.x, wpos.y + h - 1.0f), ImVec2(wpos.x + width, wpos.y + h - 1.0f),
                                      ui::kLine);
  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
  return h;
}

void account_setup_step(ClientApp& app, AccountSetup& setup, ImVec2 display, std::optional<UiState>& next_state) {
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(display);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(0, 0, 0, 210));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::Begin("##account_setup_shade", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoFocusOnAppearing);
  ImGui::InvisibleButton("##account_setup_clicks", display);  // takes every click on the shade
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  ImGui::End();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();

  std::optional<UiState> window_slot;
  // Sized from the content measured in the previous frame and never beyond the window;
  // a window shorter than its content scrolls, so the buttons stay reachable.
  static ImVec2 content(500.0f, 420.0f);
  const ImVec2 pad = ImGui::GetStyle().WindowPadding;
  const float title = ImGui::GetFrameHeight();
  const ImVec2 want(std::min(content.x + pad.x * 2.0f, display.x - 16.0f),
                    std::min(content.y + pad.y * 2.0f + title, display.y - 16.0f));
  ImGui::SetNextWindowPos(ImVec2(display.x * 0.5f, display.y * 0.5f), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(want);
  if (ImGui::Begin("Quillmarsh account setup", nullptr,
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings)) {
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    ScreenContext ctx{nullptr, window_slot, app.ui_state,
                      app.runtime ? app.runtime->handle() : rt::RuntimeHandle(), system_url_opener()};
    const float top = ImGui::GetCursorPosY();
    account_setup_window(setup, ctx);
    content = ImVec2(500.0f, ImGui::GetCursorPosY() - top);
  }
  ImGui::End();
  if (window_slot) next_state = std::move(window_slot);
}

}  // namespace

void session_frame(ClientApp& app, FrameContext& frame, ConnectedSession& session, ImVec2 pos, ImVec2 size,
                   std::optional<UiState>& next_state) {
  const input::RawInput& in = frame.input;
  auto fired = [&](Key key) { return shortcut_fired(in.events, in.modifiers, key); };
  const ImVec2 display = ImGui::GetIO().DisplaySize;

  // 1. Perf metrics.
  perf_metrics_step(app, frame, session);

  // 2. The update notice: a top panel that takes its height from the session view.
  if (session.update_hint && !session.update_hint->dismissed && !session.update_notice_dismissed) {
    const float h = update_notice_panel(*session.update_hint, pos, size.x);
    pos.y += h;
    size.y = std::max(0.0f, size.y - h);
  }

  // 3. Zoom and display controls.
  if (fired(Key::Z)) app.show_fit_controls = !app.show_fit_controls;
  if (app.show_fit_controls) {
    if (begin_area("##fit_controls", ImVec2(display.x - 12.0f, 12.0f), ImVec2(1.0f, 0.0f), 8.0f, ui::kDeep)) {
      if (fit_scale_controls(app.show_fit_controls, session.view)) frame.request_repaint();
    }
    end_area();
  }

  // 4. Uploads: with an upload context, F toggles the transfers drawer and files hovering
  // over the window show whether they may be dropped. The upload picker (U), the drawer
  // and the dropped files themselves arrive with file transfer.
  const std::optional<UploadContext> upload = session.links ? session.links->upload.copy() : std::nullopt;
  if (upload) {
    if (fired(Key::F)) app.show_transfers = !app.show_transfers;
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
  }

  // 5. Shortcuts.
  if (fired(Key::P)) app.show_palette = !app.show_palette;
  if (fired(Key::V)) app.show_v1_features = !app.show_v1_features;
  if (fired(Key::D)) app.show_diagnostics = !app.show_diagnostics;
  if (fired(Key::C)) app.show_chat = !app.show_chat;

  // 6. The command palette arrives with its window; it reports a disconnect here.
  bool palette_disconnect = false;

  // 7. Diagnostics; the session's snapshot arrives with the diagnostics panel.
  if (app.show_diagnostics) show_diagnostics_window(app.show_diagnostics, nullptr);

  // 8. Chat arrives with its window.

  // 9. Account setup, over a dimmed session that takes no clicks.
  if (session.account_setup) account_setup_step(app, *session.account_setup, display, next_state);

  // 10. Disconnect.
  if ((palette_disconnect || fired(Key::Q)) && session.links) user_disconnect(*session.links, next_state);

  // 11. The session view, still drawn in the frame of a disconnect.
  session_view_panel(frame, session, pos, size);

  // 12. The print prompt arrives with local printing.
}

}  // namespace qm::native
