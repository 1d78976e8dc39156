#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "client/core/base/text.hpp"
#include "client/native/account/account_forms.hpp"
#include "client/native/screens/account_screens.hpp"
#include "client/native/account/account_starts.hpp"
#include "client/native/screens/form_parts.hpp"
#include "client/native/ui/next_frame.hpp"

namespace qm::native {

using namespace ui;

namespace {

// 440 where there is room for it (a larger window, the account setup window). The
// 520-point window leaves 424 inside its margins, less a scroll bar's 10 when the form is
// taller than the window: there, and in any narrower place, the form takes the space there
// is rather than cutting its right edge.
constexpr float kWidth = 440.0f;

float form_width() { return std::max(0.0f, std::min(kWidth, ImGui::GetContentRegionAvail().x)); }

void question_choice(const char* id, RecoverySetupForm& f, std::size_t& choice, float width) {
  ImGui::SetNextItemWidth(width);
  // The broker's questions, each shown in its first few hundred characters.
  const std::string shown = choice < f.catalogue.size() ? shown_text(f.catalogue[choice].prompt) : "Choose...";
  // The list opens as a popup of its own: with the panel's wide margin it would start
  // far below its drop-down.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8.0f, 8.0f));
  const bool open = ImGui::BeginCombo(id, "", ImGuiComboFlags_CustomPreview);
  ImGui::PopStyleVar();
  if (open) {
    for (std::size_t i = 0; i < f.catalogue.size(); ++i) {
      ImGui::PushID(static_cast<int>(i));
      if (selectable("##question", shown_text(f.catalogue[i].prompt), i == choice)) choice = i;
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  combo_preview(shown);
}

}  // namespace

void security_steps_panel(RecoverySetupForm& f, ScreenContext& ctx, FormPlace place) {
  const auto now = std::chrono::steady_clock::now();
  if (start_catalogue_load(f, now)) {
    start_recovery_catalogue_load(ctx.runtime, f.server, f.challenge, ctx.ui, place);
  } else if (f.catalogue.empty() && !f.loading) {
    request_frame_after(std::chrono::ceil<std::chrono::milliseconds>(f.next_load_at - now));  // the next try
  }
  const float width = form_width();
  Column col = begin_column(width);
  forms::heading(col, ctx.logo, "Set account recovery",
                 "Choose two recovery questions. These are used only when you need help regaining access.",
                 {.above = 24.0f, .below = 20.0f});
  if (f.catalogue.empty()) {
    // Loading, or waiting to load again: the last failure stays readable, and the user
    // can always leave.
    center_next(col, 18.0f);
    spinner(18.0f, kInk);
    centered_text(col, "Loading recovery questions...", plain(kBodySize, kInk));
    if (!f.loading) {
      forms::error_line(col, f.error);
      add_space(12.0f);
      if (forms::centered_link(col, "##back_recovery", "Back to login", kInk)) {
        ctx.next_state.emplace(login_from(f.server, f.username));
      }
    }
    end_column();
    return;
  }
  forms::label("Question 1");
  question_choice("##question_1", f, f.first_question, width);
  text_field("##answer_1", f.first_answer, width, true);
  add_space(10.0f);
  forms::label("Question 2");
  question_choice("##question_2", f, f.second_question, width);
  text_field("##answer_2", f.second_answer, width, true);
  add_space(18.0f);
  if (forms::primary_button(col, "##save_recovery", f.busy ? "Saving..." : "Save recovery and connect", width, 42.0f,
                            16.0f, f.busy)) {
    if (auto l = submit_recovery_setup(f)) {
      start_recovery_setup(ctx.runtime, std::move(*l), ctx.ui, place);
    }
  }
  forms::error_line(col, f.error);
  add_space(12.0f);
  if (forms::centered_link(col, "##back_recovery", "Back to login", kInk)) {
    ctx.next_state.emplace(login_from(f.server, f.username));
  }
  end_column();
}

void recovery_setup_screen(RecoverySetupForm& f, ScreenContext& ctx) {
  forms::begin_scroll("##recovery_setup");
  security_steps_panel(f, ctx, FormPlace::Screen);
  forms::end_scroll();
}

}  // namespace qm::native
