/*
 * Carries out the account steps around a broker sign-in: second factor, password change,
 * recovery-question setup and password reset. The posting coroutines build a JSON body from a
 * small request struct, send it, and hand the answer to a judge function that does no I/O itself.
 * The judges run status_failure first and decode a success body only when it finds nothing wrong.
 * A reset goes in order: the questions answer brings a challenge, verify sends it back with the
 * answers and gets a reset token, and complete sends that token with the new password.
 */
#include "client/core/broker/account_calls.hpp"

#include <array>

#include "client/core/json/json_record.hpp"

namespace qm::broker {

// The question's table, token for token the one the sign-in answers use (an inline
// function may be defined in several units only when the definitions are identical).
constexpr auto json_record(json::For<RecoveryQuestion>) {
  return json::record<RecoveryQuestion>("RecoveryQuestion", json::field<&RecoveryQuestion::id>("id"),
                                        json::field<&RecoveryQuestion::prompt>("prompt"));
}

constexpr auto json_record(json::For<PasswordResetQuestionsResponseBody>) {
  using B = PasswordResetQuestionsResponseBody;
  // Only `questions` is marked or_default. An empty list is not a decoding error;
  // judge_password_reset_questions refuses it later with a message of its own.
  return json::record<B>("PasswordResetQuestionsResponseBody", json::field<&B::challenge>("challenge"),
                         json::field<&B::questions>("questions").or_default());
}

constexpr auto json_record(json::For<PasswordResetVerifyResponseBody>) {
  using B = PasswordResetVerifyResponseBody;
  return json::record<B>("PasswordResetVerifyResponseBody", json::field<&B::reset_token>("reset_token"));
}

namespace {

// The bodies the calls send, written from their records, members in the order declared.
struct TotpRequest {
  // The request structs hold views into the caller's strings, so they must be turned into JSON
  // while those strings are alive. The body builders do this before they return.
  std::string_view challenge;
  std::string_view code;
};

struct RecoveryCodeRequest {
  std::string_view challenge;
  std::string_view recovery_code;
};

struct ChangePasswordRequest {
  std::string_view challenge;
  std::string_view new_password;
};

struct RecoverySetupAnswer {
  std::string_view question_id;
  std::string_view answer;
};

struct RecoverySetupRequest {
  std::string_view challenge;
  // The array fixes a setup at exactly two answers, while the verify body below takes as many as
  // the caller gives.
  std::array<RecoverySetupAnswer, 2> answers;
};

struct ResetQuestionsRequest {
  std::string_view username;
  // The body builder names only `username` in its initializer, so this default is what goes out as
  // the client id.
  std::string_view client_id = "quillmarsh-native";
};

// Kept apart from RecoverySetupAnswer because the JSON names differ: `id` here, `question_id`
// there.
struct ResetVerifyAnswer {
  std::string_view id;
  std::string_view answer;
};

struct ResetVerifyRequest {
  std::string_view challenge;
  std::vector<ResetVerifyAnswer> answers;
};

struct ResetCompleteRequest {
  std::string_view reset_token;
  std::string_view new_password;
};

constexpr auto json_record(json::For<TotpRequest>) {
  using R = TotpRequest;
  // The quoted names are the JSON member names the broker sees, so a C++ field can be renamed
  // without changing the body, but these strings can't.
  return json::record<R>("TotpRequest", json::field<&R::challenge>("challenge"), json::field<&R::code>("code"));
}

constexpr auto json_record(json::For<RecoveryCodeRequest>) {
  using R = RecoveryCodeRequest;
  return json::record<R>("RecoveryCodeRequest", json::field<&R::challenge>("challenge"),
                         json::field<&R::recovery_code>("recovery_code"));
}

constexpr auto json_record(json::For<ChangePasswordRequest>) {
  using R = ChangePasswordRequest;
  return json::record<R>("ChangePasswordRequest", json::field<&R::challenge>("challenge"),
                         json::field<&R::new_password>("new_password"));
}

constexpr auto json_record(json::For<RecoverySetupAnswer>) {
  using R = RecoverySetupAnswer;
  return json::record<R>("RecoverySetupAnswer", json::field<&R::question_id>("question_id"),
                         json::field<&R::answer>("answer"));
}

constexpr auto json_record(json::For<RecoverySetupRequest>) {
  using R = RecoverySetupRequest;
  return json::record<R>("RecoverySetupRequest", json::field<&R::challenge>("challenge"),
                         json::field<&R::answers>("answers"));
}

constexpr auto json_record(json::For<ResetQuestionsRequest>) {
  using R = ResetQuestionsRequest;
  return json::record<R>("ResetQuestionsRequest", json::field<&R::username>("username"),
                         json::field<&R::client_id>("client_id"));
}

constexpr auto json_record(json::For<ResetVerifyAnswer>) {
  using R = ResetVerifyAnswer;
  return json::record<R>("ResetVerifyAnswer", json::field<&R::id>("id"), json::field<&R::answer>("answer"));
}

constexpr auto json_record(json::For<ResetVerifyRequest>) {
  using R = ResetVerifyRequest;
  return json::record<R>("ResetVerifyRequest", json::field<&R::challenge>("challenge"),
                         json::field<&R::answers>("answers"));
}

constexpr auto json_record(json::For<ResetCompleteRequest>) {
  using R = ResetCompleteRequest;
  return json::record<R>("ResetCompleteRequest", json::field<&R::reset_token>("reset_token"),
                         json::field<&R::new_password>("new_password"));
}

bool success(long status) { return status >= 200 && status <= 299; }

// A status error built from a cut-short body gets an empty text instead of a fragment.
std::string_view readable_body(const HttpResponse& r) {
  return r.body_complete ? std::string_view(r.body) : std::string_view();
}

// decode_error("totp", "x") reads "decode totp: x".
BrokerError decode_error(std::string_view word, std::string_view reason) {
  return BrokerError::other("decode " + std::string(word) + ": " + std::string(reason));
}

HttpRequest json_post(const BrokerClient& c, std::string_view path, std::string body) {
  HttpRequest rq;
  rq.method = "POST";
  // The two parts are joined with nothing in between. The paths used here start with a slash, so
  // base_url must not end in one.
  rq.url = c.base_url + std::string(path);
  rq.json_body = std::move(body);
  return rq;
}

// Wipes a request body that held a secret once it has been sent.
void wipe(std::string& s) {
  // Stores through a volatile pointer have to be carried out, whereas plain ones just before
  // clear() could be optimised away. The zeroing comes first because clear() sets the size to 0
  // and would leave the loop nothing to do.
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// The 2xx answer of a step that may name a further sign-in stage (but never an admin one).
Result<LoginOutcome, BrokerError> routed_login_answer(std::string_view body, std::string_view decode_word,
                                                      std::string_view call_word) {
  // Two labels are taken because they serve different errors: decode_word marks a body that can't
  // be read, and call_word goes on to the routing.
  auto decoded = read_login_response(body);
  if (!decoded) return Err(decode_error(decode_word, decoded.error()));
  return route_sign_in_answer(decoded.value(), call_word, false);
}

bool reset_unavailable(long status) { return status == 404 || status == 405 || status == 501; }

// What an account call's answer means before its body is read. The calls differ only in
// which statuses they know, so each names its rules and status_failure applies them in
// one order.
struct StatusRules {
  std::string_view word;             // names the call in a status error
  bool whole_body = false;           // a cut-short body is a failed call, not a bad answer
  bool reset_call = false;           // 404, 405 and 501: the broker offers no password reset
  bool unauthorised_rejects = true;  // 401: the credentials were refused
  bool staged = false;               // 428 with a staged body: that error
};

// Returns the first failure that applies, or nullopt when the caller may go on to the body. The
// order matters: the special cases must come before the general status check, or a 404 on a reset
// call would end as a plain status error and never as password_reset_unavailable. A 401 with
// unauthorised_rejects off falls through to that general check.
std::optional<BrokerError> status_failure(const HttpResponse& r, const StatusRules& rules) {
  if (auto failed = exchange_failure(r, rules.whole_body)) return failed;
  if (rules.reset_call && reset_unavailable(r.status)) return BrokerError::password_reset_unavailable();
  if (rules.unauthorised_rejects && r.status == 401) return BrokerError::invalid_credentials();
  if (rules.staged && r.status == 428) {
    // A 428 whose body does not parse as a staged error is not lost; it drops to the status check
    // below.
    if (auto staged = parse_staged_error(r.body)) return staged;
  }
  // Any other status, 428 included where the step has no staged answers.
  if (!success(r.status)) return status_error(rules.word, r.status, readable_body(r));
  return std::nullopt;
}

}  // namespace

Result<PasswordResetQuestionsResponseBody, std::string> read_password_reset_questions(std::string_view text) {
  auto r = json::read_text<PasswordResetQuestionsResponseBody>(text);
  // The JSON error becomes plain text here, the form decode_error takes as its reason.
  if (!r) return Err(r.error().text());
  return std::move(r).value();
}

Result<PasswordResetVerifyResponseBody, std::string> read_password_reset_verify(std::string_view text) {
  auto r = json::read_text<PasswordResetVerifyResponseBody>(text);
  if (!r) return Err(r.error().text());
  return std::move(r).value();
}

// The flag chooses the JSON member as well as the struct: the same code goes out as
// `recovery_code` or as `code`.
std::string two_factor_body(const std::string& challenge, const std::string& code, bool recovery_code) {
  if (recovery_code) return json::to_text(RecoveryCodeRequest{challenge, code});
  return json::to_text(TotpRequest{challenge, code});
}

std::string change_password_body(const std::string& challenge, const std::string& new_password) {
  return json::to_text(ChangePasswordRequest{challenge, new_password});
}

std::string recovery_setup_body(const std::string& challenge, const std::string& first_id, const std::string& first_answer,
                                const std::string& second_id, const std::string& second_answer) {
  // The outer braces are the std::array, the next its inner array, and then comes one pair for
  // each answer.
  return json::to_text(RecoverySetupRequest{challenge, {{{first_id, first_answer}, {second_id, second_answer}}}});
}

std::string password_reset_questions_body(const std::string& username) {
  return json::to_text(ResetQuestionsRequest{.username = username});
}

std::string password_reset_verify_body(const std::string& challenge, const std::vector<ResetAnswer>& answers) {
  ResetVerifyRequest request{.challenge = challenge};
  // The answers keep the caller's order, and the views pushed here point into `answers`, which
  // outlives the request.
  for (const auto& [id, answer] : answers) request.answers.push_back({id, answer});
  return json::to_text(request);
}

std::string password_reset_complete_body(const std::string& reset_token, const std::string& new_password) {
  return json::to_text(ResetCompleteRequest{reset_token, new_password});
}

Result<LoginOutcome, BrokerError> judge_two_factor(const HttpResponse& r, bool recovery_code) {
  const std::string_view word = recovery_code ? "recovery" : "totp";
  // whole_body stays off, so a cut-short success body gets past this check and is reported by the
  // next line as a decode error with the transport's reason.
  if (auto failed = status_failure(r, {.word = word})) return Err(std::move(*failed));
  if (!r.body_complete) return Err(decode_error(word, r.failure));
  auto decoded = read_login_response(r.body);
  if (!decoded) return Err(decode_error(word, decoded.error()));
  // A bearer is success whatever stage the answer names.
  return login_outcome(decoded.value(), word);
}

Result<LoginOutcome, BrokerError> judge_change_password(const HttpResponse& r) {
  // With whole_body set, a cut-short body is already a failure here, which is why no body_complete
  // check follows. This is the one step that turns on `staged`.
  if (auto failed = status_failure(r, {.word = "change-password", .whole_body = true, .staged = true})) {
    return Err(std::move(*failed));
  }
  return routed_login_answer(r.body, "change-password", "change-password");
}

Result<RecoveryCatalogueBody, BrokerError> judge_recovery_catalogue(const HttpResponse& r) {
  // The catalogue request carries no challenge or password, so a 401 says nothing about
  // credentials and is reported as an ordinary status error.
  const StatusRules rules{.word = "recovery-catalogue", .whole_body = true, .unauthorised_rejects = false};
  if (auto failed = status_failure(r, rules)) return Err(std::move(*failed));
  auto decoded = read_recovery_catalogue(r.body);
  if (!decoded) return Err(decode_error("recovery catalogue", decoded.error()));
  // An oversized catalogue is refused outright, not shortened, and the message gives the count
  // received.
  if (decoded->questions.size() > kMaxRecoveryQuestions) {
    return Err(decode_error("recovery catalogue", std::to_string(decoded->questions.size()) +
                                                      " questions, more than a catalogue may hold"));
  }
  return std::move(decoded).value();
}

Result<LoginOutcome, BrokerError> judge_recovery_setup(const HttpResponse& r) {
  if (auto failed = status_failure(r, {.word = "recovery-setup", .whole_body = true})) return Err(std::move(*failed));
  return routed_login_answer(r.body, "recovery setup", "recovery setup");
}

Result<LoginOutcome, BrokerError> recovery_setup_result(Result<LoginOutcome, BrokerError> r) {
  // The case is recognised by the words "no bearer" in the error's detail, so this test and the
  // wording of that error must change together. Other errors and successes pass through untouched.
  if (!r && r.error().kind == BrokerErrorKind::Other && r.error().detail.find("no bearer") != std::string::npos) {
    return Err(BrokerError::other("recovery setup accepted; sign in again to continue"));
  }
  return r;
}

bool recovery_setup_accepted(const BrokerError& e) {
  // Looks for part of the message that recovery_setup_result writes, "recovery setup accepted;
  // sign in again to continue". Rewording it there without changing this search would make the
  // function return false for an accepted setup.
  return e.kind == BrokerErrorKind::Other && e.detail.find("accepted; sign in again") != std::string::npos;
}

namespace {

// Shared by the two reset steps whose answers have a body. `read` turns the text into a T or an
// error string, and the caller decides whether a 401 means refused credentials.
template <typename T, typename Read>
Result<T, BrokerError> judge_reset_answer(const HttpResponse& r, std::string_view word, bool unauthorised_rejects,
                                          Read read) {
  // StatusRules holds only a view of this string, so it has to be a named local that outlives the
  // status_failure call. For "verify" it reads "password-reset verify".
  const std::string call_word = "password-reset " + std::string(word);
  if (auto failed = status_failure(
          r, {.word = call_word, .reset_call = true, .unauthorised_rejects = unauthorised_rejects})) {
    return Err(std::move(*failed));
  }
  if (!r.body_complete) return Err(decode_error(call_word, r.failure));
  auto decoded = read(r.body);
  if (!decoded) return Err(decode_error(call_word, decoded.error()));
  return std::move(decoded).value();
}

}  // namespace

Result<PasswordResetQuestionsResponseBody, BrokerError> judge_password_reset_questions(const HttpResponse& r) {
  // The false is for a request that carries a username and no credentials: a 401 here becomes a
  // status error, not invalid_credentials.
  auto judged = judge_reset_answer<PasswordResetQuestionsResponseBody>(r, "questions", false,
                                                                       read_password_reset_questions);
  // A failed result must leave here, since the checks below read the value through `judged->`.
  if (!judged) return judged;
  // Without a question there is nothing to answer in the verify step, so a well-formed but empty
  // answer still counts as a failure.
  if (judged->questions.empty()) return Err(BrokerError::other("password reset returned no security questions"));
  if (judged->questions.size() > kMaxRecoveryQuestions) {
    return Err(decode_error("password-reset questions", std::to_string(judged->questions.size()) +
                                                            " questions, more than an account may hold"));
  }
  return judged;
}

Result<PasswordResetVerifyResponseBody, BrokerError> judge_password_reset_verify(const HttpResponse& r) {
  // This step does send answers to be checked, so a 401 means they were refused and becomes
  // invalid_credentials.
  return judge_reset_answer<PasswordResetVerifyResponseBody>(r, "verify", true, read_password_reset_verify);
}

// Success rests on the status alone. The body is never decoded, so a 2xx answer needs no
// particular content.
Result<Unit, BrokerError> judge_password_reset_complete(const HttpResponse& r) {
  if (auto failed = status_failure(r, {.word = "password-reset complete", .reset_call = true})) {
    return Err(std::move(*failed));
  }
  return Unit{};
}

// Parameters are taken by value because a coroutine keeps its own copies in its frame; references
// could dangle while send is suspended. The other calls below do the same.
Call<LoginOutcome> verify_two_factor(BrokerClient client, std::string challenge, std::string code,
                                     bool recovery_code) {
  // The one flag picks the path, the body's member and the judge's error label, so the three can't
  // disagree.
  HttpRequest rq = json_post(client, recovery_code ? "/v1/auth/login/recovery" : "/v1/auth/login/totp",
                             two_factor_body(challenge, code, recovery_code));
  HttpResponse r = co_await send(std::move(rq));
  co_return judge_two_factor(r, recovery_code);
}

Call<LoginOutcome> change_password(BrokerClient client, std::string challenge,
                                   std::string new_password) {
  std::string body = change_password_body(challenge, new_password);
  // The body is passed as a copy, not moved: wipe then clears this string while the request keeps
  // the text it is about to send.
  HttpRequest rq = json_post(client, "/v1/auth/login/change-password", body);
  wipe(body);
  HttpResponse r = co_await send(std::move(rq));
  co_return judge_change_password(r);
}

Call<RecoveryCatalogueBody> fetch_recovery_catalogue(BrokerClient client) {
  // Filled in by hand because json_post would make it a POST with a body.
  HttpRequest rq;
  rq.method = "GET";
  rq.url = client.base_url + "/v1/auth/recovery-questions/catalogue";
  HttpResponse r = co_await send(std::move(rq));
  co_return judge_recovery_catalogue(r);
}

Call<LoginOutcome> setup_recovery_questions(BrokerClient client, std::string challenge,
                                            std::string first_id, std::string first_answer,
                                            std::string second_id, std::string second_answer) {
  std::string body = recovery_setup_body(challenge, first_id, first_answer, second_id, second_answer);
  HttpRequest rq = json_post(client, "/v1/auth/recovery-questions/setup", body);
  wipe(body);
  HttpResponse r = co_await send(std::move(rq));
  // The judge runs first and recovery_setup_result then rewrites its "no bearer" error, so the
  // caller can tell an accepted setup from a failed one with recovery_setup_accepted.
  co_return recovery_setup_result(judge_recovery_setup(r));
}

Call<PasswordResetQuestionsResponseBody> password_reset_questions(BrokerClient client,
                                                                  std::string username) {
  HttpResponse r = co_await send(json_post(client, "/v1/auth/password-reset/questions",
                                           password_reset_questions_body(username)));
  co_return judge_password_reset_questions(r);
}

Call<PasswordResetVerifyResponseBody> password_reset_verify(BrokerClient client, std::string challenge,
                                                            std::vector<ResetAnswer> answers) {
  // The challenge is the one from the questions step, and each answer goes with its question's id,
  // so the broker can match them whatever their order.
  std::string body = password_reset_verify_body(challenge, answers);
  HttpRequest rq = json_post(client, "/v1/auth/password-reset/verify", body);
  wipe(body);
  HttpResponse r = co_await send(std::move(rq));
  co_return judge_password_reset_verify(r);
}

Call<Unit> password_reset_complete(BrokerClient client, std::string reset_token,
                                   std::string new_password) {
  // The token comes from the answer to password_reset_verify, so this call is the last of the
  // three and can't be made without it.
  std::string body = password_reset_complete_body(reset_token, new_password);
  HttpRequest rq = json_post(client, "/v1/auth/password-reset/complete", body);
  wipe(body);
  HttpResponse r = co_await send(std::move(rq));
  co_return judge_password_reset_complete(r);
}

}  // namespace qm::broker
