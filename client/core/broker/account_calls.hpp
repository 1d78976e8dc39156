#pragma once
// The broker calls of the account steps that follow or replace a password sign-in: the
// two-factor code, the forced password change, the recovery-question catalogue and
// setup, and the three calls of the password reset.
//
// Each call has a pure judge (status and body in, value or BrokerError out) so that every
// outcome's text can be checked by tables, and a coroutine that sends the exact request
// body and hands the answer to its judge.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/core/base/result.hpp"
#include "client/core/broker/broker_answers.hpp"
#include "client/core/broker/broker_client.hpp"
#include "client/core/broker/broker_error.hpp"
#include "client/core/broker/broker_http.hpp"

namespace qm::broker {

// A catalogue longer than this is refused: no broker offers that many questions, and the
// form draws one drop-down entry per question.
inline constexpr std::size_t kMaxRecoveryQuestions = 256;

struct PasswordResetQuestionsResponseBody {
  std::string challenge;
  std::vector<RecoveryQuestion> questions;
  friend bool operator==(const PasswordResetQuestionsResponseBody&, const PasswordResetQuestionsResponseBody&) = default;
};

struct PasswordResetVerifyResponseBody {
  std::string reset_token;
  friend bool operator==(const PasswordResetVerifyResponseBody&, const PasswordResetVerifyResponseBody&) = default;
};

// One (question id, answer) pair of the reset's verify call.
using ResetAnswer = std::pair<std::string, std::string>;

// Readers: the error is the JSON reader's text.
Result<PasswordResetQuestionsResponseBody, std::string> read_password_reset_questions(std::string_view text);
Result<PasswordResetVerifyResponseBody, std::string> read_password_reset_verify(std::string_view text);

// Request bodies, compact, keys in their fixed order.
std::string two_factor_body(const std::string& challenge, const std::string& code, bool recovery_code);
std::string change_password_body(const std::string& challenge, const std::string& new_password);
std::string recovery_setup_body(const std::string& challenge, const std::string& first_id, const std::string& first_answer,
                                const std::string& second_id, const std::string& second_answer);
std::string password_reset_questions_body(const std::string& username);
std::string password_reset_verify_body(const std::string& challenge, const std::vector<ResetAnswer>& answers);
std::string password_reset_complete_body(const std::string& reset_token, const std::string& new_password);

// Judges: what an answer means for each call.
Result<LoginOutcome, BrokerError> judge_two_factor(const HttpResponse& r, bool recovery_code);
Result<LoginOutcome, BrokerError> judge_change_password(const HttpResponse& r);
Result<RecoveryCatalogueBody, BrokerError> judge_recovery_catalogue(const HttpResponse& r);
Result<LoginOutcome, BrokerError> judge_recovery_setup(const HttpResponse& r);
Result<PasswordResetQuestionsResponseBody, BrokerError> judge_password_reset_questions(const HttpResponse& r);
Result<PasswordResetVerifyResponseBody, BrokerError> judge_password_reset_verify(const HttpResponse& r);
Result<Unit, BrokerError> judge_password_reset_complete(const HttpResponse& r);

// An accepted setup that hands out no bearer counts as done: its missing-bearer error
// becomes "recovery setup accepted; sign in again to continue".
Result<LoginOutcome, BrokerError> recovery_setup_result(Result<LoginOutcome, BrokerError> r);
// True for the error recovery_setup_result makes of an accepted setup.
bool recovery_setup_accepted(const BrokerError& e);

// The calls take their arguments by value: a call is lazy, it starts only when awaited.
// POST /v1/auth/login/totp {challenge, code} or /v1/auth/login/recovery {challenge, recovery_code}.
Call<LoginOutcome> verify_two_factor(BrokerClient client, std::string challenge, std::string code,
                                     bool recovery_code);
// POST /v1/auth/login/change-password {challenge, new_password}.
Call<LoginOutcome> change_password(BrokerClient client, std::string challenge,
                                   std::string new_password);
// GET /v1/auth/recovery-questions/catalogue.
Call<RecoveryCatalogueBody> fetch_recovery_catalogue(BrokerClient client);
// POST /v1/auth/recovery-questions/setup {challenge, answers: [{question_id, answer}, ...]};
// the result has passed through recovery_setup_result.
Call<LoginOutcome> setup_recovery_questions(BrokerClient client, std::string challenge,
                                            std::string first_id, std::string first_answer,
                                            std::string second_id, std::string second_answer);
// POST /v1/auth/password-reset/{questions,verify,complete}.
Call<PasswordResetQuestionsResponseBody> password_reset_questions(BrokerClient client,
                                                                  std::string username);
Call<PasswordResetVerifyResponseBody> password_reset_verify(BrokerClient client, std::string challenge,
                                                            std::vector<ResetAnswer> answers);
Call<Unit> password_reset_complete(BrokerClient client, std::string reset_token,
                                   std::string new_password);

}  // namespace qm::broker
