#pragma once
// Starting the account tasks from the screens: each start_* spawns its task (see
// account_tasks.hpp) on the runtime and returns at once. Apart from the tasks so that the
// screens compile without the runtime, the broker client and Asio.

#include <cstdint>
#include <string>

#include "client/native/account/account_forms.hpp"
#include "client/native/app/ui_state.hpp"

namespace qm::rt {
class RuntimeHandle;
}

namespace qm::native {

// Where a form lives: the whole screen of its own UiState variant, or the account setup
// window of a running session.
enum class FormPlace : std::uint8_t { Screen, SessionSetup };

// The next request number of the reset screen; starts at 1, so a fresh state (0) never matches.
std::uint64_t next_reset_request();

void start_two_factor(const rt::RuntimeHandle& runtime, TwoFactorLaunch launch, UiStateHandle ui);
void start_change_password(const rt::RuntimeHandle& runtime, PasswordChangeLaunch launch, UiStateHandle ui,
                           FormPlace place);
void start_recovery_catalogue_load(const rt::RuntimeHandle& runtime, std::string server, std::string challenge,
                                   UiStateHandle ui, FormPlace place);
void start_recovery_setup(const rt::RuntimeHandle& runtime, RecoverySetupLaunch launch, UiStateHandle ui,
                          FormPlace place);
void start_reset_questions(const rt::RuntimeHandle& runtime, ResetQuestionsLaunch launch, UiStateHandle ui);
void start_reset_verify(const rt::RuntimeHandle& runtime, ResetVerifyLaunch launch, UiStateHandle ui);
void start_reset_complete(const rt::RuntimeHandle& runtime, ResetCompleteLaunch launch, UiStateHandle ui);

}  // namespace qm::native
