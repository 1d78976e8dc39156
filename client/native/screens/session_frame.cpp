#include "client/core/link/session_links.hpp"
#include "client/core/rfb/rfb_handle.hpp"
#include "client/native/screens/session_frame.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "client/native/app/account_setup.hpp"
#include "client/native/app/session_shortcuts.hpp"
#include "client/native/chat/chat_window.hpp"
#include "client/native/files/picker_actions.hpp"
#include "client/native/files/transfers_drawer.hpp"
#include "client/native/printing/print_prompt.hpp"
#include "client/native/screens/screens.hpp"
#include "client/native/screens/session_alert.hpp"
#include "client/native/screens/session_screen.hpp"
#include "client/native/screens/account_screens.hpp"
#include "client/native/screens/command_palette.hpp"
#include "client/native/screens/diagnostics.hpp"
#include "client/native/session/perf_metrics.hpp"
#include "client/native/ui/frame_panels.hpp"
#include "client/native/ui/theme.hpp"

namespace qm::native {

namespace {

using input::Key;

// How often the diagnostics window reads its figures.
constexpr std::chrono::milliseconds kDiagnosticsRefresh{1000};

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

struct DiagnosticsReading {
  DiagnosticsSnapshot snapshot;
  Instant at{};
  std::weak_ptr<const mux::MuxStats> of;  // the session read
};

// The diagnostics window's figures, read once a second. Some move by themselves (a
// frame's age, the link's byte counts): read on every frame they would change every
// picture, and a picture that keeps changing keeps frames coming at the frame period for
// as long as the window stays open. Another session's figures are read at once.
const DiagnosticsReading& diagnostics_reading(const ConnectedSession& session, Instant now) {
  static DiagnosticsReading reading;
  static bool read = false;
  if (!read || now - reading.at >= kDiagnosticsRefresh || reading.of.lock() != session.mux_stats) {
    reading = {make_diagnostics_snapshot(session, now), now, session.mux_stats};
    read = true;
  }
  return reading;
}

void perf_metrics_step(FramePanels& panels, FrameContext& frame, const ConnectedSession& session) {
  std::atomic<std::uint64_t>& gate = last_perf_second();
  if (!session.rfb) return;
  if (perf_metrics_due_in(gate, frame.input.time).count() == 0) {
    PerfFrame pf;
    pf.frame_time = frame.input.time;
    pf.cpu_seconds = frame.previous_frame_cpu_seconds;
    pf.rfb = read_rfb_stats(*session.rfb->stats);
    if (session.mux_stats) pf.mux = read_mux_stats(*session.mux_stats);
    pf.session_drops = session_drops.load(std::memory_order_relaxed);
    if (auto m = perf_metrics_tick(gate, panels.perf_snapshot, pf, now_mono())) emit_perf_metrics(*m);
  }
  // The next event's frame comes when it is due, with or without input.
  frame.request_repaint_after(perf_metrics_due_in(gate, frame.input.time));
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

void account_setup_step(const UiStateHandle& ui, const rt::RuntimeHandle& rt, AccountSetup& setup, ImVec2 display,
                        std::optional<UiState>& next_state) {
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
    ScreenContext ctx{nullptr, window_slot, ui, rt, system_url_opener()};
    const float top = ImGui::GetCursorPosY();
    account_setup_window(setup, ctx);
    content = ImVec2(500.0f, ImGui::GetCursorPosY() - top);
  }
  ImGui::End();
  if (window_slot) next_state = std::move(window_slot);
}

}  // namespace

void session_frame(FramePanels& panels, FrameContext& frame, ConnectedSession& session, const UiStateHandle& ui,
                   const rt::RuntimeHandle& rt, ImVec2 pos, ImVec2 size, std::optional<UiState>& next_state) {
  const input::RawInput& in = frame.input;
  auto fired = [&](Key key) { return shortcut_fired(in.events, in.modifiers, key); };
  const ImVec2 display = ImGui::GetIO().DisplaySize;

  // Perf metrics.
  perf_metrics_step(panels, frame, session);

  // The update notice: a top panel that takes its height from the session view.
  if (session.update_hint && !session.update_hint->dismissed && !session.update_notice_dismissed) {
    const float h = update_notice_panel(*session.update_hint, pos, size.x);
    pos.y += h;
    size.y = std::max(0.0f, size.y - h);
  }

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
  // starts the same picker as Ctrl+Alt+Shift+U.
  bool palette_disconnect = false;
  if (panels.show_palette) {
    PaletteInputs palette{session.links ? session.links->upload.copy() : std::nullopt,
                          panels.show_transfers,
                          panels.show_fit_controls,
                          panels.show_diagnostics,
                          panels.show_chat,
                          palette_disconnect,
                          session.abilities,
                          [](const UploadContext& c) { start_picker_thread(PickerAction::UploadFiles, c); }};
    show_command_palette(panels.show_palette, palette);
  }

  // Diagnostics, from a snapshot at most a second old.
  if (panels.show_diagnostics) {
    const Instant now = now_mono();
    const DiagnosticsReading& reading = diagnostics_reading(session, now);
    show_diagnostics_window(panels.show_diagnostics, &reading.snapshot);
    frame.request_repaint_after(std::chrono::ceil<std::chrono::milliseconds>(reading.at + kDiagnosticsRefresh - now));
  }

  // Chat, on a copy of the chat link.
  if (panels.show_chat) {
    const std::optional<ChatLink> chat = session.links ? session.links->chat_link.copy() : std::nullopt;
    show_chat_window(panels.show_chat, session.abilities.chat, chat);
  }

  // Account setup, over a dimmed session that takes no clicks.
  if (session.account_setup) account_setup_step(ui, rt, *session.account_setup, display, next_state);

  // Disconnect. The session's end sends the releases of what the workspace still has
  // down, this frame's keys included, before the link is shut.
  const bool disconnect = (palette_disconnect || fired(Key::Q)) && session.links;
  if (disconnect) user_disconnect(*session.links, next_state);

  // The session view, still drawn in the frame of a disconnect. The letters taken above
  // never reach the workspace.
  std::vector<Key> taken = {Key::Z, Key::P, Key::V, Key::D, Key::C};
  if (upload) taken.push_back(Key::F);
  if (upload && upload->abilities.file_upload) taken.push_back(Key::U);
  if (session.links) taken.push_back(Key::Q);
  session_view_panel(frame, session, pos, size, taken);

  // The print prompt.
  if (session.links) print_prompt(*session.links);

  // A download or print that just failed, over the session for a few seconds.
  if (session.links) {
    if (auto alert = fresh_session_alert(*session.links, now_mono())) {
      session_alert_banner(*alert, pos, size);
      frame.request_repaint_after(alert->left);
    }
  }
}

}  // namespace qm::native
