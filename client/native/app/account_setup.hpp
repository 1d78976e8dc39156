#pragma once
// The in-workspace onboarding record: built by the connect task when the sign-in is
// accepted with mandatory onboarding, carried into the published session, where the
// account setup window edits its two forms.

#include <optional>
#include <string>
#include <vector>

#include "client/core/broker/broker_answers.hpp"
#include "client/native/app/ui_state.hpp"

namespace qm::native {

struct AccountSetup {
  std::string server;
  std::string username;
  std::vector<std::string> required_actions;
  std::vector<RecoveryQuestion> questions;
  PasswordChangeForm password_change;
  RecoverySetupForm recovery_setup;
  std::optional<std::string> password_change_challenge;
  std::optional<std::string> recovery_setup_challenge;
};

// The record for a granted sign-in of `username` at `server`.
AccountSetup make_account_setup(const std::string& server, const std::string& username,
                                const broker::LoginOutcome& outcome);

}  // namespace qm::native
