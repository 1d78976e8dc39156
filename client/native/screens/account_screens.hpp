#pragma once
// The account steps' screens (two-factor, recovery setup, admin passkey, password reset,
// password change), the account setup window drawn over a session and the update
// notice. Each edits its own state in place under the frame's UiState lock and moves on
// only through the next-state slot or through the tasks it starts.

#include <cstdint>
#include <optional>

#include "client/core/broker/update_hint_record.hpp"
#include "client/native/session/gui_texture.hpp"
#include "client/native/platform/url_opener.hpp"
#include "client/native/app/ui_state.hpp"

// The screens start account tasks through account_starts.hpp; neither they nor the frame
// that draws them need the runtime's definition.
namespace qm::rt {
class RuntimeHandle;
}

namespace qm::native {

struct AccountSetup;
enum class FormPlace : std::uint8_t;  // account_starts.hpp

// What the frame hands every account screen.
struct ScreenContext {
  const GuiTexture* logo = nullptr;  // absent until uploaded
  std::optional<UiState>& next_state;
  UiStateHandle ui;
  const rt::RuntimeHandle& runtime;  // outlives the context (the frame's own)
  UrlOpener& opener;
};

void two_factor_screen(TwoFactor& s, ScreenContext& ctx);
void password_change_screen(PasswordChangeForm& f, ScreenContext& ctx);
void recovery_setup_screen(RecoverySetupForm& f, ScreenContext& ctx);
void admin_passkey_screen(AdminPasskey& s, ScreenContext& ctx);
void password_reset_screen(PasswordReset& r, ScreenContext& ctx);

// The forms themselves, shared by the screens and the account setup window.
void centered_column(PasswordChangeForm& f, ScreenContext& ctx, FormPlace place);
void security_steps_panel(RecoverySetupForm& f, ScreenContext& ctx, FormPlace place);

// The window's content; ctx.next_state is the window's own slot.
void account_setup_window(AccountSetup& setup, ScreenContext& ctx);

// The top panel's content while a session holds an undismissed hint.
void update_notice(const broker::UpdateHint& hint, bool& dismissed, UrlOpener& opener);

}  // namespace qm::native
