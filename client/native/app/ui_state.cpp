/*
 * Gives each screen a printable name and swaps the shared screen value under its mutex, waking the
 * GUI thread afterwards.
 */
#include "client/native/app/ui_state.hpp"

namespace qm::native {

std::string_view screen_name(UiScreen screen) {
  switch (screen) {
    case UiScreen::Login: return "Login";
    case UiScreen::PasswordReset: return "PasswordReset";
    case UiScreen::PasswordChange: return "PasswordChange";
    case UiScreen::RecoverySetup: return "RecoverySetup";
    case UiScreen::TwoFactor: return "TwoFactor";
    case UiScreen::AdminPasskey: return "AdminPasskey";
    case UiScreen::ConnectRequest: return "ConnectRequest";
    case UiScreen::Session: return "Session";
    case UiScreen::QelEndpoint: return "QelEndpoint";
    case UiScreen::Ended: return "Ended";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "?";
}

void replace_ui_state(const UiStateHandle& ui, UiState next) {
  {
    std::lock_guard lock(ui->mutex);
    ui->value = std::move(next);
  }
  // Runs after the lock's scope has ended, so a woken GUI thread need not wait for this caller to
  // release the mutex.
  if (ui->wake_gui) ui->wake_gui();
}

Login fresh_login(std::string server) {
  Login l;
  l.server = std::move(server);
  return l;
}

}  // namespace qm::native
