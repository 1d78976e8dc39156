#pragma once
// What the account screens do when a button is pressed, apart from drawing: the input
// filters, the checks in their order, and the state a valid submission leaves (busy set,
// passwords moved out of their fields). Each submit returns the arguments of the task
// to start, or nothing when a check failed (the form's error line then says why).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/native/app/ui_state.hpp"

namespace qm::native {

// Two-factor entries: digits only, at most 6; ASCII letters and digits, at most 16.
std::string filter_totp_code(std::string_view typed);
std::string filter_recovery_code(std::string_view typed);
bool totp_char_allowed(unsigned int c);
bool recovery_char_allowed(unsigned int c);

// Unicode characters of UTF-8 text (a byte that starts no character counts as one).
std::size_t char_count(std::string_view s);

struct TwoFactorLaunch {
  std::string server, challenge, code;
  bool recovery_code = false;
};
std::optional<TwoFactorLaunch> submit_two_factor(TwoFactor& s);
// The mode link: switches mode, clears the error and both entries.
void toggle_two_factor_mode(TwoFactor& s);

struct PasswordChangeLaunch {
  std::string server, challenge, new_password, username;
};
std::optional<PasswordChangeLaunch> submit_password_change(PasswordChangeForm& f);

struct RecoverySetupLaunch {
  std::string server, challenge, first_id, first_answer, second_id, second_answer, username;
};
std::optional<RecoverySetupLaunch> submit_recovery_setup(RecoverySetupForm& f);
// True when a catalogue load should start now (and marks the form loading).
bool start_catalogue_load(RecoverySetupForm& f, std::chrono::steady_clock::time_point now);

struct ResetQuestionsLaunch {
  std::string server, username;
  std::uint64_t seq = 0;
};
struct ResetVerifyLaunch {
  std::string server, challenge;
  std::vector<std::pair<std::string, std::string>> answers;  // broker::ResetAnswer: (question id, answer)
  std::uint64_t seq = 0;
};
struct ResetCompleteLaunch {
  std::string server, reset_token, new_password;
  std::uint64_t seq = 0;
};
std::optional<ResetQuestionsLaunch> submit_reset_questions(PasswordReset& r);
std::optional<ResetVerifyLaunch> submit_reset_verify(PasswordReset& r);
std::optional<ResetCompleteLaunch> submit_reset_complete(PasswordReset& r);

// "Back to login" of the forms: the sign-in screen with the form's server and username.
Login login_from(const std::string& server, const std::string& username);

// The step the account setup window shows.
enum class SetupStep : std::uint8_t { PasswordChange, RecoveryQuestions, Missing };
struct AccountSetup;
SetupStep account_setup_step(const AccountSetup& setup);

}  // namespace qm::native
