/*
 * Draws the password reset as three steps on one page: name the account, answer its questions,
 * choose a new password. No step counter is kept; each frame picks the step from what the reset
 * state holds, so a finished request moves the page on by filling a field. Every step follows the
 * same path: fields edit the state in place, a press runs that step's submit check, and a request
 * is started only when the check returns one.
 */
#include <imgui.h>

#include "client/core/base/text.hpp"
#include "client/native/account/account_forms.hpp"
#include "client/native/screens/account_screens.hpp"
#include "client/native/account/account_starts.hpp"
#include "client/native/screens/form_parts.hpp"

namespace qm::native {

using namespace ui;

namespace {

constexpr float kWidth = 420.0f;

// The caption changes while busy but the id does not, so ImGui keeps treating it as the same
// button.
bool action_button(const Column& col, const char* id, std::string_view label, std::string_view busy_label, bool busy) {
  return forms::primary_button(col, id, busy ? busy_label : label, kWidth, 40.0f, 15.0f, busy, false);
}

void find_questions_step(const Column& col, PasswordReset& r, ScreenContext& ctx) {
  forms::label("Server");
  text_field("##reset_server", r.server, kWidth, false);
  add_space(8.0f);
  forms::label("Username");
  text_field("##reset_username", r.username, kWidth, false);
  add_space(16.0f);
  if (action_button(col, "##reset_continue", "Continue", "Finding questions...", r.busy)) {
    if (auto l = submit_reset_questions(r)) {
      start_reset_questions(ctx.runtime, std::move(*l), ctx.ui);
    }
  }
}

void answer_step(const Column& col, PasswordReset& r, ScreenContext& ctx) {
  for (std::size_t i = 0; i < r.questions.size(); ++i) {
    // Every answer field uses the same id string; the pushed index is what keeps their ImGui state
    // apart.
    ImGui::PushID(static_cast<int>(i));
    // The broker's question, wrapped inside the column.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kWidth);
    forms::label(shown_text(r.questions[i].prompt));
    ImGui::PopTextWrapPos();
    // Guards against fewer answers than questions: with 3 questions and 2 answers, the third
    // prompt is drawn without a field.
    if (i < r.answers.size()) text_field("##reset_answer", r.answers[i], kWidth, true);
    add_space(8.0f);
    ImGui::PopID();
  }
  add_space(8.0f);
  if (action_button(col, "##reset_verify", "Verify answers", "Checking answers...", r.busy)) {
    if (auto l = submit_reset_verify(r)) {
      start_reset_verify(ctx.runtime, std::move(*l), ctx.ui);
    }
  }
}

void new_password_step(const Column& col, PasswordReset& r, ScreenContext& ctx) {
  forms::label("New password");
  text_field("##reset_new", r.new_password, kWidth, true);
  add_space(8.0f);
  forms::label("Confirm new password");
  text_field("##reset_confirm", r.confirm_password, kWidth, true);
  add_space(16.0f);
  if (action_button(col, "##reset_complete", "Reset password", "Resetting...", r.busy)) {
    if (auto l = submit_reset_complete(r)) {
      start_reset_complete(ctx.runtime, std::move(*l), ctx.ui);
    }
  }
}

}  // namespace

void password_reset_screen(PasswordReset& r, ScreenContext& ctx) {
  forms::begin_scroll("##password_reset");
  Column col = begin_column(kWidth);
  forms::heading(col, ctx.logo, "Reset password", "Answer the security questions configured for your account.",
                 {.after_title = 10.0f});
  // The token is tested before the challenge, so a state holding both shows the last step and not
  // the questions again.
  if (r.reset_token) {
    new_password_step(col, r, ctx);
  } else if (r.challenge) {
    answer_step(col, r, ctx);
  } else {
    find_questions_step(col, r, ctx);
  }
  forms::error_line(col, r.error);
  if (r.info) {
    add_space(12.0f);
    centered_text(col, shown_text(*r.info), plain(kBodySize, kAccent));
  }
  add_space(14.0f);
  if (forms::centered_link(col, "##back_reset", "Back to login", kInk)) ctx.next_state.emplace(login_from(r.server, r.username));
  end_column();
  forms::end_scroll();
}

}  // namespace qm::native
