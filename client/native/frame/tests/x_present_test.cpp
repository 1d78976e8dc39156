// Whether a frame's draw lists show the desktop texture 1:1 with nothing over it: the
// only case in which its changes may bypass OpenGL.

#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>

#include "client/native/frame/x_present.hpp"
#include "client/native/testing/headless_imgui.hpp"

namespace qm::native {
namespace {

constexpr std::uint32_t kTexture = 7;

// Draws one ImGui frame of 800 x 600 with `draw` and looks for the 320 x 200 texture.
std::optional<DesktopPlacement> find_in_frame(const std::function<void()>& draw) {
  test::HeadlessImGui gui(ImVec2(800, 600));
  ImGui::NewFrame();
  draw();
  ImGui::Render();
  return find_unobstructed_desktop(*ImGui::GetDrawData(), kTexture, 320, 200);
}

void* tex() { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(kTexture)); }

void desktop_window(ImVec2 image_min, ImVec2 image_max, ImVec2 uv1 = ImVec2(1, 1)) {
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(800, 600));
  ImGui::Begin("##central", nullptr, ImGuiWindowFlags_NoDecoration);
  ImGui::GetWindowDrawList()->AddImage(tex(), image_min, image_max, ImVec2(0, 0), uv1);
  ImGui::End();
}

TEST(FindUnobstructedDesktop, OneToOneAloneOrBesideOtherWindows) {
  auto alone = find_in_frame([] { desktop_window({40, 30}, {360, 230}); });
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(alone->x, 40);
  EXPECT_EQ(alone->y, 30);

  // A window drawn later but beside the desktop does not cover it.
  auto beside = find_in_frame([] {
    desktop_window({40, 30}, {360, 230});
    ImGui::SetNextWindowPos(ImVec2(500, 400));
    ImGui::SetNextWindowSize(ImVec2(200, 100));
    ImGui::Begin("panel");
    ImGui::TextUnformatted("beside");
    ImGui::End();
  });
  EXPECT_TRUE(beside.has_value());
}

TEST(FindUnobstructedDesktop, NoneWhenCoveredScaledCutOrOffPixel) {
  struct Case {
    const char* what;
    std::function<void()> draw;
  };
  const Case cases[] = {
      {"a window over a corner",
       [] {
         desktop_window({40, 30}, {360, 230});
         ImGui::SetNextWindowPos(ImVec2(300, 200));
         ImGui::SetNextWindowSize(ImVec2(200, 100));
         ImGui::Begin("panel");
         ImGui::TextUnformatted("over");
         ImGui::End();
       }},
      {"text drawn over it in the same window",
       [] {
         ImGui::SetNextWindowPos(ImVec2(0, 0));
         ImGui::SetNextWindowSize(ImVec2(800, 600));
         ImGui::Begin("##central", nullptr, ImGuiWindowFlags_NoDecoration);
         ImGui::GetWindowDrawList()->AddImage(tex(), {40, 30}, {360, 230});
         ImGui::GetWindowDrawList()->AddText({100, 100}, IM_COL32_WHITE, "Reconnecting");
         ImGui::End();
       }},
      {"scaled", [] { desktop_window({0, 0}, {640, 400}); }},
      {"half a pixel off", [] { desktop_window({40.5f, 30}, {360.5f, 230}); }},
      {"part of the texture", [] { desktop_window({40, 30}, {360, 230}, ImVec2(0.5f, 1)); }},
      {"not drawn", [] {}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(find_in_frame(c.draw).has_value()) << c.what;
  }
}

}  // namespace
}  // namespace qm::native
