// When the next frame is due: at once for what ImGui still measures, a frame later while
// something is held or the picture moves, at the text cursor's next blink, and not at
// all for a still window.

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstring>
#include <functional>

#include "client/native/frame/frame_damage.hpp"
#include "client/native/frame/frame_pacing.hpp"
#include "client/native/testing/headless_imgui.hpp"
#include "client/native/ui/next_frame.hpp"

namespace qm::native {
namespace {

using std::chrono::milliseconds;

TEST(FramePacing, AStillFrameAsksForNothingAndAnythingElseForAFrameWithin33Ms) {
  struct Case {
    FrameOutcome outcome;
    std::optional<milliseconds> next;
  };
  const Case cases[] = {
      {{false, false, false, std::nullopt}, std::nullopt},
      {{false, false, false, milliseconds(9750)}, milliseconds(9750)},
      {{true, false, false, std::nullopt}, milliseconds(33)},
      {{false, true, false, std::nullopt}, milliseconds(33)},
      {{false, false, true, milliseconds(500)}, milliseconds(33)},
      {{true, false, false, milliseconds(0)}, milliseconds(0)},
  };
  for (const Case& c : cases) EXPECT_EQ(next_frame_after(c.outcome), c.next);

  ui::request_frame_after(milliseconds(500));
  ui::request_frame_after(milliseconds(20));
  ui::request_frame_after(milliseconds(-5));
  EXPECT_EQ(ui::take_frame_request(), milliseconds(0));
  EXPECT_EQ(ui::take_frame_request(), std::nullopt) << "taken once";
}

// One frame of `draw` after `seconds`.
void step(float seconds, const std::function<void()>& draw) {
  ImGui::GetIO().DeltaTime = seconds;
  ImGui::NewFrame();
  draw();
  ImGui::Render();
}

TEST(FramePacing, ImGuiAsksWhileAWindowIsMeasuredOrAButtonHeldAndNotOnceSettled) {
  test::HeadlessImGui gui(ImVec2(800, 600));
  auto window = [] {
    ImGui::Begin("fits its content");  // no size: measured over the first frames
    ImGui::TextUnformatted("some text");
    ImGui::End();
  };
  step(0.016f, window);
  EXPECT_EQ(imgui_frame_request(), milliseconds(0));
  for (int i = 0; i < 4; ++i) step(0.016f, window);
  EXPECT_EQ(imgui_frame_request(), std::nullopt);

  ImGui::GetIO().MouseDown[0] = true;
  step(0.016f, window);
  EXPECT_EQ(imgui_frame_request(), milliseconds(33));
  ImGui::GetIO().MouseDown[0] = false;
  step(0.016f, window);
  EXPECT_EQ(imgui_frame_request(), std::nullopt);
}

// The blink deadline is where the cursor really changes: the picture stays the same up to
// it and differs at it.
TEST(FramePacing, TheTextCursorsNextBlinkIsWhereThePictureChanges) {
  test::HeadlessImGui gui(ImVec2(800, 600));
  char text[32] = "abc";
  auto field = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(400, 200));
    ImGui::Begin("form");
    ImGui::InputText("##field", text, sizeof text);
    ImGui::End();
  };
  step(0.016f, field);
  // A click in the field, as a user would.
  ImGui::GetIO().MousePos = ImVec2(60, 40);
  step(0.016f, field);
  ImGui::GetIO().MouseDown[0] = true;
  step(0.016f, field);
  ImGui::GetIO().MouseDown[0] = false;
  for (int i = 0; i < 3; ++i) step(0.016f, field);
  ASSERT_TRUE(ImGui::IsAnyItemActive()) << "the field did not take the keyboard";

  for (int blink = 0; blink < 3; ++blink) {
    const auto next = imgui_frame_request();
    ASSERT_TRUE(next.has_value());
    ASSERT_GT(next->count(), 5);
    ASSERT_LE(next->count(), 1201);
    const DrawnFrame before = DrawnFrame::capture(*ImGui::GetDrawData());
    // Just before the deadline nothing has changed ...
    const float early = static_cast<float>(next->count() - 5) / 1000.0f;
    step(early, field);
    EXPECT_TRUE(frame_damage(before, DrawnFrame::capture(*ImGui::GetDrawData()), {}).empty()) << "blink " << blink;
    // ... and at it the cursor is shown or gone.
    step(0.005f, field);
    EXPECT_FALSE(frame_damage(before, DrawnFrame::capture(*ImGui::GetDrawData()), {}).empty()) << "blink " << blink;
  }
}

}  // namespace
}  // namespace qm::native
