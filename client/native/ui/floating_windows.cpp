/*
 * Pulls movable top-level ImGui windows back inside the display once it has shrunk. The caller
 * keeps the last display size between calls, and the pass over the context's windows runs only
 * when either side got smaller.
 */
#include "client/native/ui/floating_windows.hpp"

#include <imgui_internal.h>

#include <algorithm>

namespace qm::native::ui {

void bring_floating_windows_into(ImVec2 display) {
  constexpr ImGuiWindowFlags kNotFloating = ImGuiWindowFlags_ChildWindow | ImGuiWindowFlags_Popup |
                                            ImGuiWindowFlags_Tooltip | ImGuiWindowFlags_NoMove;
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
    if ((w->Flags & kNotFloating) != 0) continue;
    const bool resizable = (w->Flags & (ImGuiWindowFlags_NoResize | ImGuiWindowFlags_AlwaysAutoResize)) == 0;
    // The full size, not the current one, so a collapsed window is placed by the size it opens to.
    ImVec2 size = w->SizeFull;
    if (resizable && (size.x > display.x || size.y > display.y)) {
      size = ImVec2(std::min(size.x, display.x), std::min(size.y, display.y));
      ImGui::SetWindowSize(w, size);
    }
    // A window larger than the display keeps its top left corner, and so its title bar, in view.
    const ImVec2 pos(std::clamp(w->Pos.x, 0.0f, std::max(0.0f, display.x - size.x)),
                     std::clamp(w->Pos.y, 0.0f, std::max(0.0f, display.y - size.y)));
    // With a display 800 wide, a window 300 wide at x 700 moves to 500.
    if (pos.x != w->Pos.x || pos.y != w->Pos.y) ImGui::SetWindowPos(w, pos);
  }
}

void keep_floating_windows_in_view(ImVec2 display, ImVec2& last) {
  if (display.x < last.x || display.y < last.y) bring_floating_windows_into(display);
  last = display;
}

}  // namespace qm::native::ui
