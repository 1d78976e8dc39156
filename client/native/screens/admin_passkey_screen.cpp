/*
 * Draws the page that sends a privileged user to the admin console for the passkey step. The
 * ceremony itself happens in the browser; this page opens the address, reports the outcome in
 * s.notice and offers the way back to login.
 */
#include <imgui.h>

#include "client/core/base/text.hpp"
#include "client/native/account/account_forms.hpp"
#include "client/native/screens/account_screens.hpp"
#include "client/native/screens/form_parts.hpp"

namespace qm::native {

using namespace ui;

void admin_passkey_screen(AdminPasskey& s, ScreenContext& ctx) {
  constexpr float kWidth = 420.0f;
  forms::begin_scroll("##admin_passkey");
  Column col = begin_column(kWidth);
  forms::heading(col, ctx.logo, s.registration ? "Admin passkey registration required" : "Admin passkey required",
                 s.username +
                     " is a privileged account. Complete the FIDO2/WebAuthn ceremony in the Quillmarsh admin console, "
                     "then return here and sign in again.",
                 {.after_title = 10.0f, .text_size = kBodySize, .below = 12.0f});
  centered_text(col, shown_text(s.console_url), plain(12.0f, kAccent));
  add_space(18.0f);
  if (forms::primary_button(col, "##open_console", "Open admin console", kWidth, 40.0f, 15.0f, false)) {
    auto err = ctx.opener.open(s.console_url);
    // open returns an error text on failure and nothing on success. The notice stays in the state,
    // so later frames show it too.
    s.notice = err ? "Could not open browser: " + *err : std::string("Admin console opened in your browser.");
  }
  add_space(8.0f);
  center_next(col, plain_button_size("Back to login").x);
  // Server and username are carried over into the new login state.
  if (plain_button("##back_admin", "Back to login")) ctx.next_state.emplace(login_from(s.server, s.username));
  if (s.notice) {
    add_space(12.0f);
    centered_text(col, shown_text(*s.notice), plain(12.0f, kInk));
  }
  end_column();
  forms::end_scroll();
}

}  // namespace qm::native
