// The recovery-question form is 440 points wide where its panel has room for that, and as
// wide as the room there is where it has less: the client's 520-point window leaves 424
// inside the panel's margins, its smallest (480 points) 384.

#include <gtest/gtest.h>
#include <imgui.h>

#include "client/core/runtime/runtime.hpp"
#include "client/native/platform/fake_url_opener.hpp"
#include "client/native/screens/account_screens.hpp"
#include "client/native/testing/headless_imgui.hpp"
#include "client/native/ui/theme.hpp"

namespace qm::native {
namespace {

TEST(RecoveryForm, Is440WideWhereItFitsAndTheRoomThereIsWhereNot) {
  test::HeadlessImGui gui(ImVec2(1280, 800));
  ui::apply_theme();
  rt::Runtime runtime;
  const rt::RuntimeHandle handle = runtime.handle();
  UiStateHandle ui = make_ui_state(Login{});
  FakeUrlOpener opener;
  std::optional<UiState> next_state;
  ScreenContext context{nullptr, next_state, ui, handle, opener};
  RecoverySetupForm form;
  form.catalogue = {{"pet", "Your first pet's name?"}, {"street", "The street you grew up on?"}};
  form.second_question = 1;

  struct Case {
    float panel;  // the central panel's width, margins of 48 included
    float form;
  };
  for (const Case c : {Case{1280, 440}, Case{600, 440}, Case{520, 424}, Case{480, 384}}) {
    SCOPED_TRACE(c.panel);
    for (int frame = 0; frame < 2; ++frame) {
      ImGui::NewFrame();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(c.panel, 700));
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(48, 48));
      ImGui::Begin("##central", nullptr, ImGuiWindowFlags_NoDecoration);
      ImGui::PopStyleVar();
      recovery_setup_screen(form, context);
      ImGui::End();
      ImGui::Render();
    }
    // The button "Save recovery and connect" spans the form (its anti-aliased edge is the
    // outer half point of it).
    const auto button = test::solid_extent(ui::kDeep);
    ASSERT_TRUE(button);
    EXPECT_NEAR(button->second - button->first, c.form, 1.0f);
    EXPECT_NEAR(button->first, (c.panel - c.form) / 2, 1.0f) << "centred in the panel";
  }
}

}  // namespace
}  // namespace qm::native
