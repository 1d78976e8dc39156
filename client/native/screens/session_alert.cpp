/*
 * Finds the most recent failure among the session's uploads and prints, and draws it as a banner
 * over the session. The lookup copies the alert out of its board, so drawing needs no lock. The
 * banner keeps no state: the caller looks again each frame, and it goes once the lookup returns
 * nothing.
 */
#include "client/native/screens/session_alert.hpp"

#include <imgui_internal.h>

#include <algorithm>

#include "client/core/base/text.hpp"
#include "client/core/printing/print_board.hpp"
#include "client/native/ui/theme.hpp"
#include "client/native/ui/widgets.hpp"

namespace qm::native {

std::optional<ShownAlert> fresh_session_alert(const SessionLinks& links, Instant now) {
  std::optional<Alert> newest;
  auto consider = [&](const std::optional<Alert>& a) {
    // Strictly newer wins, so on equal times the upload board's alert, considered first, stays.
    if (a && (!newest || a->at > newest->at)) newest = a;
  };
  if (const auto upload = links.upload.copy(); upload && upload->board) {
    std::lock_guard<std::mutex> lock(upload->board->mutex);
    consider(upload->board->board.alert);
  }
  if (const auto print = links.print_link.copy(); print && print->board) {
    std::lock_guard<std::mutex> lock(print->board->mutex);
    consider(print->board->alert);
  }
  // An alert stamped later than `now` is held back, so the age below is never negative. At exactly
  // six seconds it is already gone.
  if (!newest || now < newest->at || now - newest->at >= kAlertShownFor) return std::nullopt;
  // Rounded up: 0.4 ms left becomes 1 ms, so a repaint asked for after this time does not come
  // before the alert has expired.
  return ShownAlert{std::move(newest->text),
                    std::chrono::ceil<std::chrono::milliseconds>(kAlertShownFor - (now - newest->at))};
}

void session_alert_banner(const ShownAlert& alert, ImVec2 pos, ImVec2 size) {
  const float margin = 12.0f;
  const ui::TextStyle style = ui::plain(14.0f, ui::kPaper);
  // A 500-point area wraps at 452, a 1000-point one at 560, a 100-point one at 120.
  const float wrap = std::clamp(size.x - 48.0f, 120.0f, 560.0f);
  ImGui::SetNextWindowPos(ImVec2(pos.x + size.x * 0.5f, pos.y + 16.0f), ImGuiCond_Always, ImVec2(0.5f, 0.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(margin, margin));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
  ImGui::PushStyleColor(ImGuiCol_Border, ui::kAmber);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ui::kAlert);
  if (ImGui::Begin("##session_alert", nullptr,
                   ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove |
                       ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav |
                       ImGuiWindowFlags_NoInputs)) {
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
    ui::text(shown_text(alert.text), style);
    ImGui::PopTextWrapPos();
  }
  ImGui::End();
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(2);
}

}  // namespace qm::native
