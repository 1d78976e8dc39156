// Floating windows come back inside a window that shrank: open or closed, moved or
// shrunk as each allows, while the window-wide panels stay as they are; a window that
// grows moves nothing.

#include "client/native/ui/floating_windows.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <string>
#include <utility>

#include "client/native/testing/headless_imgui.hpp"

namespace qm::native::ui {
namespace {

struct Placed {
  const char* name;
  ImVec2 pos, size;
  ImGuiWindowFlags flags;
};

// The windows as a full-screen session left them on a 1280 x 1024 display: the
// diagnostics dragged to the right, a large resizable one, one that cannot be resized at
// the bottom right, one the user has closed, and the window-wide panel behind them.
const Placed kWindows[] = {
    {"Diagnostics", {900, 100}, {520, 300}, 0},
    {"Large", {200, 50}, {1000, 900}, 0},
    {"Fixed", {1100, 900}, {300, 200}, ImGuiWindowFlags_NoResize},
    {"Closed", {1000, 600}, {200, 200}, 0},
    {"##panel", {0, 0}, {1280, 1024}, ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoDecoration},
};

void frame(ImVec2 display, ImVec2& last, bool with_closed) {
  ImGui::GetIO().DisplaySize = display;
  ImGui::NewFrame();
  keep_floating_windows_in_view(display, last);
  for (const Placed& w : kWindows) {
    if (!with_closed && std::string(w.name) == "Closed") continue;
    ImGui::SetNextWindowPos(w.pos, (w.flags & ImGuiWindowFlags_NoMove) != 0 ? ImGuiCond_Always : ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSize(w.size, (w.flags & ImGuiWindowFlags_NoMove) != 0 ? ImGuiCond_Always : ImGuiCond_FirstUseEver);
    ImGui::Begin(w.name, nullptr, w.flags);
    ImGui::TextUnformatted("row");
    ImGui::End();
  }
  ImGui::Render();
}

ImRect rect_of(const char* name) {
  const ImGuiWindow* w = ImGui::FindWindowByName(name);
  EXPECT_NE(w, nullptr) << name;
  return w ? ImRect(w->Pos.x, w->Pos.y, w->Pos.x + w->Size.x, w->Pos.y + w->Size.y) : ImRect();
}

std::pair<float, float> pair(ImVec2 v) { return {v.x, v.y}; }

TEST(FloatingWindows, AWindowThatShrinksBringsThemBackInside) {
  test::HeadlessImGui gui(ImVec2(1280, 1024));
  ImVec2 last(0, 0);
  frame(ImVec2(1280, 1024), last, true);
  frame(ImVec2(1280, 1024), last, false);  // "Closed" is closed now

  // The session ends: the window is 520 x 700 again.
  const ImVec2 small(520, 700);
  frame(small, last, false);
  frame(small, last, true);  // reopened where it came back to
  for (const char* name : {"Diagnostics", "Large", "Fixed", "Closed"}) {
    SCOPED_TRACE(name);
    const ImRect r = rect_of(name);
    EXPECT_GE(r.Min.x, 0.0f);
    EXPECT_GE(r.Min.y, 0.0f);
    EXPECT_LE(r.Max.x, small.x);
    EXPECT_LE(r.Max.y, small.y);
  }
  // Moved only as far as needed, and shrunk only where it had to.
  EXPECT_EQ(pair(rect_of("Diagnostics").Min), pair(ImVec2(0, 100)));
  EXPECT_EQ(pair(rect_of("Large").GetSize()), pair(small));
  EXPECT_EQ(pair(rect_of("Fixed").Min), pair(ImVec2(220, 500)));
  EXPECT_EQ(pair(rect_of("##panel").GetSize()), pair(ImVec2(1280, 1024))) << "a panel is its screen's to place";

  // Growing again moves nothing back.
  frame(ImVec2(1280, 1024), last, true);
  EXPECT_EQ(pair(rect_of("Diagnostics").Min), pair(ImVec2(0, 100)));
}

}  // namespace
}  // namespace qm::native::ui
