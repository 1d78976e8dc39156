/*
 * Draws the form that replaces a temporary password and starts the request that saves it. The
 * fields edit the form in place; a press of the button then runs the submit check, and only a
 * request it hands back is started. Leaving works through the context's transition slot, filled
 * with a login state that keeps the server and username.
 */
#include <imgui.h>

#include "client/native/account/account_forms.hpp"
#include "client/native/screens/account_screens.hpp"
#include "client/native/account/account_starts.hpp"
#include "client/native/screens/form_parts.hpp"
#include "client/native/ui/bidi.hpp"

namespace qm::native {

using namespace ui;

namespace {

constexpr float kWidth = 380.0f;

void password_change_form(const Column& col, PasswordChangeForm& f, ScreenContext& ctx, FormPlace place) {
  forms::heading(col, ctx.logo, "Choose a new password",
                 isolated(f.username) + " must change the temporary password before connecting.", {.below = 22.0f});
  forms::label("New password");
  text_field("##new_password", f.new_password, kWidth, true);
  add_space(8.0f);
  forms::label("Confirm password");
  text_field("##confirm_password", f.confirm_password, kWidth, true);
  add_space(18.0f);
  if (forms::primary_button(col, "##save_password", f.busy ? "Saving..." : "Save and continue", kWidth, 42.0f, 16.0f,
                            f.busy, false)) {
    if (auto l = submit_password_change(f)) {
      start_change_password(ctx.runtime, std::move(*l), ctx.ui, place);
    }
  }
  // Drawn after the button is handled, so an error set by this frame's check shows at once.
  forms::error_line(col, f.error);
  add_space(12.0f);
  if (forms::centered_link(col, "##back_change", "Back to login", kInk)) ctx.next_state.emplace(login_from(f.server, f.username));
}

}  // namespace

// Opens no scrolling area itself; password_change_screen wraps it in one.
void centered_column(PasswordChangeForm& f, ScreenContext& ctx, FormPlace place) {
  Column col = begin_column(kWidth);
  password_change_form(col, f, ctx, place);
  end_column();
}

void password_change_screen(PasswordChangeForm& f, ScreenContext& ctx) {
  forms::begin_scroll("##password_change");
  centered_column(f, ctx, FormPlace::Screen);
  forms::end_scroll();
}

}  // namespace qm::native
