/*
 * Draws the content of the account setup window: a fixed heading, the signed-in name, then the
 * form for the step that account_setup_step derives from the setup state. The step is derived anew
 * on each call, so the window follows the state without keeping a page of its own.
 */
#include <imgui.h>

#include "client/native/account/account_forms.hpp"
#include "client/native/app/account_setup.hpp"
#include "client/native/ui/widgets.hpp"
#include "client/native/screens/account_screens.hpp"
#include "client/native/account/account_starts.hpp"
#include "client/native/ui/bidi.hpp"

namespace qm::native {

using namespace ui;

void account_setup_window(AccountSetup& setup, ScreenContext& ctx) {
  // An item without height that holds the content at least 500 wide, whichever step is shown.
  ImGui::Dummy(ImVec2(500.0f, 0.0f));
  // Wrapped at the content's width of 500.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 500.0f);
  text("Complete these security steps before using the workspace.", strong(18.0f, kDeep));
  ImGui::PopTextWrapPos();
  add_space(8.0f);
  text("Signed in as " + isolated(setup.username), plain(13.0f, kInk));
  add_space(12.0f);
  // Passes on the caller's slot and services but no logo.
  ScreenContext inner{nullptr, ctx.next_state, ctx.ui, ctx.runtime, ctx.opener};
  switch (account_setup_step(setup)) {
    case SetupStep::PasswordChange: centered_column(setup.password_change, inner, FormPlace::SessionSetup); break;
    case SetupStep::RecoveryQuestions: security_steps_panel(setup.recovery_setup, inner, FormPlace::SessionSetup); break;
    case SetupStep::Missing:
      ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 500.0f);
      text("Account setup is required, but the broker did not provide the setup challenge. Log out and sign in again.",
           plain(kBodySize, kAlert));
      ImGui::PopTextWrapPos();
      break;
  }
  ImGui::Dummy(ImVec2(0.0f, 4.0f));  // room under the last line, so the window needs no scroll bar
}

}  // namespace qm::native
