#pragma once
// The tasks of the account steps: each runs one broker call and applies its outcome to
// the shared UiState. A result that moves the client on (a connect request, the next
// sign-in stage, the sign-in screen) replaces the whole value; a partial result (busy,
// error line, counter, catalogue) is written only into the form that started the task,
// recognised by its variant, its place and its challenge (or request number), so a
// result that arrives after the user left writes nothing.
//
// Nothing here logs a password, a code or an answer.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "client/core/broker/account_calls.hpp"
#include "client/core/runtime/runtime.hpp"
#include "client/native/account/account_starts.hpp"
#include "client/native/app/ui_state.hpp"

namespace qm::native {

// The form of that place and challenge in `state`, or nullptr when the user has left it.
PasswordChangeForm* find_change_form(UiState& state, FormPlace place, const std::string& challenge);
RecoverySetupForm* find_recovery_form(UiState& state, FormPlace place, const std::string& challenge);

// The catalogue load's back-off after an empty or failed answer: 1 s, doubling, at most 30 s.
inline constexpr std::chrono::milliseconds kFirstCatalogueRetry{1000};
inline constexpr std::chrono::milliseconds kLastCatalogueRetry{30000};
std::chrono::milliseconds next_catalogue_backoff(std::chrono::milliseconds current);

rt::Task<void> two_factor_task(std::string server, std::string challenge, std::string code, bool recovery_code,
                               UiStateHandle ui);
rt::Task<void> change_password_task(std::string server, std::string challenge, std::string new_password,
                                    std::string username, UiStateHandle ui, FormPlace place);
rt::Task<void> load_recovery_catalogue_task(std::string server, std::string challenge, UiStateHandle ui,
                                            FormPlace place);
rt::Task<void> recovery_setup_task(std::string server, std::string challenge, std::string first_id,
                                   std::string first_answer, std::string second_id, std::string second_answer,
                                   std::string username, UiStateHandle ui, FormPlace place);
rt::Task<void> reset_questions_task(std::string server, std::string username, UiStateHandle ui, std::uint64_t seq);
rt::Task<void> reset_verify_task(std::string server, std::string challenge, std::vector<broker::ResetAnswer> answers,
                                 UiStateHandle ui, std::uint64_t seq);
rt::Task<void> reset_complete_task(std::string server, std::string reset_token, std::string new_password,
                                   UiStateHandle ui, std::uint64_t seq);

// The texts the reset tasks show.
inline constexpr std::string_view kResetUnavailable =
    "Password reset is not available in this client yet. Contact your Quillmarsh administrator.";

}  // namespace qm::native
