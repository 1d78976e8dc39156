/*
 * Runs one broker call for each account step in a coroutine and writes the outcome to the shared
 * UiState; the start functions at the end only move a launch record into its task and spawn it. A
 * task makes its own client, awaits the call without the state lock, then locks and looks its form
 * up again, because the user may have moved on during the wait. Secrets received as parameters are
 * overwritten right after the call, before the outcome is examined. Failures clear the form's busy
 * flag, so that it can be submitted again.
 */
#include "client/native/account/account_tasks.hpp"

#include <algorithm>
#include <atomic>

#include "client/native/app/account_setup.hpp"

namespace qm::native {

using broker::BrokerError;
using broker::BrokerErrorKind;

namespace {

// Overwrites the characters first, because clear() alone only sets the length to zero and leaves
// the old bytes in the buffer. It reaches just this string's buffer: a copy in a form and a copy
// in a task each need their own call.
void wipe(std::string& s) {
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
}

// Builds the request that follows a granted sign-in. The bearer is the credential and the password
// is not set. The two flags are false unless the caller passes them, as only the two-factor step
// does.
ConnectRequest bearer_request(const std::string& server, const std::string& username, std::string bearer,
                              bool remember_device = false, bool all_screens = false) {
  ConnectRequest rq;
  rq.server = server;
  rq.username = username;
  rq.bearer = std::move(bearer);
  rq.remember_device = remember_device;
  rq.all_screens = all_screens;
  return rq;
}

// Sets the fields that identify the stage and leaves the others at their defaults, so the count of
// failed attempts starts anew with each challenge.
TwoFactor fresh_two_factor(const std::string& server, const std::string& username, std::string challenge) {
  TwoFactor t;
  t.server = server;
  t.username = username;
  t.challenge = std::move(challenge);
  return t;
}

// The questions arrive inside the broker's error and go straight into the catalogue of the new
// form.
RecoverySetupForm fresh_recovery(const std::string& server, const std::string& username, std::string challenge,
                                 std::vector<RecoveryQuestion> questions) {
  RecoverySetupForm f;
  f.server = server;
  f.username = username;
  f.challenge = std::move(challenge);
  f.catalogue = std::move(questions);
  return f;
}

// The result points into `s`, so the caller must hold the state lock and must not use it after
// replacing the value. A null return means another screen is open or a different request number is
// current; the task then drops its result.
PasswordReset* reset_state(UiState& s, std::uint64_t seq) {
  auto* r = std::get_if<PasswordReset>(&s);
  return r != nullptr && r->request_id == seq ? r : nullptr;
}

}  // namespace

// Call with the state lock held: the pointer leads into the variant or the session's account_setup
// and dies with it. For the setup window both the session and its account_setup must exist, as the
// window may have been closed.
PasswordChangeForm* find_change_form(UiState& state, FormPlace place, const std::string& challenge) {
  PasswordChangeForm* f = nullptr;
  if (place == FormPlace::Screen) {
    f = std::get_if<PasswordChangeForm>(&state);
  } else if (auto* s = std::get_if<ConnectedSession>(&state); s != nullptr && s->account_setup) {
    f = &s->account_setup->password_change;
  }
  // The place alone is not enough: a newer form of the same kind may be open there. A task started
  // for "stale" gets nullptr from a form that holds "another-challenge".
  return f != nullptr && f->challenge == challenge ? f : nullptr;
}

// Same lookup and same lifetime rule as find_change_form, for the recovery questions form.
RecoverySetupForm* find_recovery_form(UiState& state, FormPlace place, const std::string& challenge) {
  RecoverySetupForm* f = nullptr;
  if (place == FormPlace::Screen) {
    f = std::get_if<RecoverySetupForm>(&state);
  } else if (auto* s = std::get_if<ConnectedSession>(&state); s != nullptr && s->account_setup) {
    f = &s->account_setup->recovery_setup;
  }
  return f != nullptr && f->challenge == challenge ? f : nullptr;
}

// Starting from 0 the waits are 1000, 2000, 4000, 8000, 16000 and then 30000 ms, since 32000 is
// cut to the limit. Zero means no failure since the last good load.
std::chrono::milliseconds next_catalogue_backoff(std::chrono::milliseconds current) {
  if (current < kFirstCatalogueRetry) return kFirstCatalogueRetry;
  return std::min(current * 2, kLastCatalogueRetry);
}

std::uint64_t next_reset_request() {
  // Shared by all reset screens of the process, so a number is not reused when a screen is
  // reopened. Relaxed order is enough because only uniqueness matters and no other data is
  // published through the counter. fetch_add returns the old value, hence the + 1.
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Parameters are taken by value, here and in the other tasks, because the coroutine keeps running
// after its caller has returned and references could dangle.
rt::Task<void> two_factor_task(std::string server, std::string challenge, std::string code, bool recovery_code,
                               UiStateHandle ui) {
  auto client = broker::new_broker_client(server);
  if (!client) {
    // No request has been sent at this point, so the failed attempts stay as they are; only busy
    // is cleared and the reason shown.
    UiStateEdit lock(ui);
    if (auto* t = std::get_if<TwoFactor>(&ui->value)) {
      t->busy = false;
      t->error = "broker init: " + client.error().text();
    }
    co_return;
  }
  // The lock is not held across the co_await, so the screen stays usable and the state can change
  // meanwhile. That is why no pointer into it is kept from before the call.
  auto result = co_await broker::verify_two_factor(client.value(), challenge, code, recovery_code);
  wipe(code);
  if (result) {
    // The task is not given the user name or the flags, so they are read from the form at the last
    // moment. If the form is gone, the request carries these defaults.
    std::string username;
    bool remember = false, all_screens = false;
    {
      // Guards a read only. The block releases it before replace_ui_state is called.
      std::lock_guard lock(ui->mutex);
      if (auto* t = std::get_if<TwoFactor>(&ui->value)) {
        username = t->username;
        remember = t->remember_device;
        all_screens = t->all_screens;
      }
    }
    // Always written, even when the user has gone back meanwhile: the sign-in succeeded.
    replace_ui_state(ui, bearer_request(server, username, std::move(result->bearer), remember, all_screens));
    co_return;
  }
  const BrokerError& e = result.error();
  UiStateEdit lock(ui);
  auto* t = std::get_if<TwoFactor>(&ui->value);
  if (t == nullptr) co_return;
  t->busy = false;
  // Only a refused code counts towards the limit. Any other error keeps the count and the typed
  // code, so the user can send the same code again.
  if (e.kind != BrokerErrorKind::InvalidCredentials) {
    t->error = "verify: " + e.text();
    co_return;
  }
  // Stops counting at 255, so the number cannot run past that value.
  if (t->failed_attempts < 255) ++t->failed_attempts;
  // Both fields are emptied whichever was used, and before the limit check, so that the form
  // replaced below holds no code either.
  wipe(t->code);
  wipe(t->recovery_code);
  // Refusals one to four stay on this screen; the fifth ends the stage and the user must sign in
  // again for a new challenge. The new Login gets the server but no user name.
  if (t->failed_attempts >= 5) {
    Login l = fresh_login(server);
    l.error = "Too many failed two-factor attempts. Please log in again.";
    // Written directly because the lock is already held. The assignment destroys the TwoFactor
    // that `t` points to, so nothing may touch `t` after it.
    ui->value = std::move(l);
    co_return;
  }
  t->error = recovery_code ? "Recovery code rejected" : "Code didn't match \u2014 try again";
}

// A changed password can lead to three places: a connect request, the two-factor stage or the
// recovery questions. The last two reach this task as errors, so they are tested before the
// generic failure.
rt::Task<void> change_password_task(std::string server, std::string challenge, std::string new_password,
                                    std::string username, UiStateHandle ui, FormPlace place) {
  auto client = broker::new_broker_client(server);
  if (!client) {
    UiStateEdit lock(ui);
    if (auto* f = find_change_form(ui->value, place, challenge)) {
      f->busy = false;
      f->error = "broker init: " + client.error().text();
    }
    co_return;
  }
  auto result = co_await broker::change_password(client.value(), challenge, new_password);
  wipe(new_password);
  if (result) {
    replace_ui_state(ui, bearer_request(server, username, std::move(result->bearer)));
    co_return;
  }
  const BrokerError& e = result.error();
  // The error brings a challenge for the next stage, which replaces the one used here. The whole
  // state is replaced without looking for the form, because the sign-in has moved on at the
  // broker.
  if (e.kind == BrokerErrorKind::TwoFactorRequired) {
    replace_ui_state(ui, fresh_two_factor(server, username, e.challenge));
    co_return;
  }
  if (e.kind == BrokerErrorKind::RecoveryQuestionsRequired) {
    replace_ui_state(ui, fresh_recovery(server, username, e.challenge, e.questions));
    co_return;
  }
  UiStateEdit lock(ui);
  if (auto* f = find_change_form(ui->value, place, challenge)) {
    f->busy = false;
    // Submitting has already moved the password out of the form, so this clears what was typed
    // during the call.
    wipe(f->new_password);
    wipe(f->confirm_password);
    f->error = "change password: " + e.text();
  }
}

// An empty catalogue is treated like a failure for the timing of the next load, but it sets no
// error text.
rt::Task<void> load_recovery_catalogue_task(std::string server, std::string challenge, UiStateHandle ui,
                                            FormPlace place) {
  auto client = broker::new_broker_client(server);
  // The optional lets both branches fill one variable, so a client that could not be made and a
  // failed request share the handling below. The prefix tells the two apart in the message. The
  // reset tasks use the same pattern.
  std::optional<Result<broker::RecoveryCatalogueBody, BrokerError>> result;
  std::string prefix = "load recovery questions: ";
  if (!client) {
    prefix = "broker init: ";
    result.emplace(Err(client.error()));
  } else {
    result.emplace(co_await broker::fetch_recovery_catalogue(client.value()));
  }
  UiStateEdit lock(ui);
  RecoverySetupForm* f = find_recovery_form(ui->value, place, challenge);
  if (f == nullptr) co_return;
  f->loading = false;
  // The first test must come first: the body may be read only when the result holds one.
  const bool got_questions = *result && !(*result)->questions.empty();
  if (!*result) f->error = prefix + result->error().text();
  if (!got_questions) {
    // Not again at once: wait, longer after each empty or failed answer.
    f->load_backoff = next_catalogue_backoff(f->load_backoff);
    // steady_clock is used because a change of the system time must not shorten or prolong the
    // wait. start_catalogue_load refuses to start before this moment.
    f->next_load_at = std::chrono::steady_clock::now() + f->load_backoff;
    co_return;
  }
  f->catalogue = std::move((*result)->questions);
  f->first_question = 0;
  // Two different questions are preselected, because the form rejects equal choices. With a single
  // question both indexes are 0, so neither points past the end.
  f->second_question = f->catalogue.size() >= 2 ? 1 : 0;
  // The next failure starts again at one second instead of continuing the old series.
  f->load_backoff = std::chrono::milliseconds(0);
}

// Saving the questions normally yields a bearer and connects at once. One kind of error also means
// that they were saved, and it leads to the sign-in screen.
rt::Task<void> recovery_setup_task(std::string server, std::string challenge, std::string first_id,
                                   std::string first_answer, std::string second_id, std::string second_answer,
                                   std::string username, UiStateHandle ui, FormPlace place) {
  auto client = broker::new_broker_client(server);
  if (!client) {
    UiStateEdit lock(ui);
    if (auto* f = find_recovery_form(ui->value, place, challenge)) {
      f->busy = false;
      f->error = "broker init: " + client.error().text();
    }
    co_return;
  }
  auto result = co_await broker::setup_recovery_questions(client.value(), challenge, first_id, first_answer, second_id,
                                                          second_answer);
  wipe(first_answer);
  wipe(second_answer);
  if (result) {
    replace_ui_state(ui, bearer_request(server, username, std::move(result->bearer)));
    co_return;
  }
  const BrokerError& e = result.error();
  // There is no bearer in this case, so the client cannot connect by itself. Treating it as a
  // failure would ask the user for answers that are already stored.
  if (broker::recovery_setup_accepted(e)) {
    Login l = fresh_login(server);
    l.username = username;
    l.info = "Recovery questions saved. Sign in again to connect.";
    replace_ui_state(ui, std::move(l));
    co_return;
  }
  UiStateEdit lock(ui);
  if (auto* f = find_recovery_form(ui->value, place, challenge)) {
    f->busy = false;
    // The answers must be typed again after a failure; the chosen questions stay selected.
    wipe(f->first_answer);
    wipe(f->second_answer);
    f->error = "save recovery questions: " + e.text();
  }
}

// Takes the first reset step: on success the form gains the questions and the challenge that the
// verify step needs.
rt::Task<void> reset_questions_task(std::string server, std::string username, UiStateHandle ui, std::uint64_t seq) {
  auto client = broker::new_broker_client(server);
  std::optional<Result<broker::PasswordResetQuestionsResponseBody, BrokerError>> result;
  if (!client) {
    result.emplace(Err(client.error()));
  } else {
    result.emplace(co_await broker::password_reset_questions(client.value(), username));
  }
  UiStateEdit lock(ui);
  PasswordReset* r = reset_state(ui->value, seq);
  if (r == nullptr) co_return;
  r->busy = false;
  if (*result) {
    // The form takes over the values the call was made with, so later steps use the same server
    // and user even if the fields held extra spaces or were edited meanwhile.
    r->server = server;
    r->username = username;
    r->questions = std::move((*result)->questions);
    // One empty answer per question: the two lists are matched by index, so their sizes must stay
    // equal.
    r->answers.assign(r->questions.size(), std::string());
    r->challenge = std::move((*result)->challenge);
    r->error.reset();
    r->info.reset();
  } else if (result->error().kind == BrokerErrorKind::PasswordResetUnavailable) {
    r->error = std::string(kResetUnavailable);
  } else {
    r->error = "Could not start password reset: " + result->error().text();
  }
}

rt::Task<void> reset_verify_task(std::string server, std::string challenge, std::vector<broker::ResetAnswer> answers,
                                 UiStateHandle ui, std::uint64_t seq) {
  auto client = broker::new_broker_client(server);
  std::optional<Result<broker::PasswordResetVerifyResponseBody, BrokerError>> result;
  if (!client) {
    result.emplace(Err(client.error()));
  } else {
    result.emplace(co_await broker::password_reset_verify(client.value(), challenge, answers));
  }
  // The first part of each pair is the question id; only the second is the user's answer.
  for (auto& a : answers) wipe(a.second);
  UiStateEdit lock(ui);
  PasswordReset* r = reset_state(ui->value, seq);
  if (r == nullptr) co_return;
  r->busy = false;
  // Empties the strings but keeps their number, so the answers still line up with the questions.
  auto empty_answers = [&] {
    for (auto& a : r->answers) wipe(a);
  };
  if (*result) {
    r->reset_token = std::move((*result)->reset_token);
    r->error.reset();
    r->info = "Answers verified. Enter a new password.";
    empty_answers();
    co_return;
  }
  const BrokerError& e = result->error();
  if (e.kind == BrokerErrorKind::PasswordResetUnavailable) {
    r->error = std::string(kResetUnavailable);
    // Without challenge and questions the form is back before its first step. The answers are
    // overwritten before the vector is cleared, because clear() would only release them.
    r->challenge.reset();
    empty_answers();
    r->questions.clear();
    r->answers.clear();
  } else if (e.kind == BrokerErrorKind::InvalidCredentials) {
    // Challenge and questions stay, so the user can answer again. Other errors below keep the
    // typed answers too, as they may well be right.
    empty_answers();
    r->error = "Security answers were not accepted";
  } else {
    r->error = "Could not verify answers: " + e.text();
  }
}

// The last reset step gives no bearer: success leads to the sign-in screen, where the new password
// is entered.
rt::Task<void> reset_complete_task(std::string server, std::string reset_token, std::string new_password,
                                   UiStateHandle ui, std::uint64_t seq) {
  auto client = broker::new_broker_client(server);
  std::optional<Result<Unit, BrokerError>> result;
  if (!client) {
    result.emplace(Err(client.error()));
  } else {
    result.emplace(co_await broker::password_reset_complete(client.value(), reset_token, new_password));
  }
  wipe(new_password);
  UiStateEdit lock(ui);
  PasswordReset* r = reset_state(ui->value, seq);
  if (r == nullptr) co_return;
  r->busy = false;
  if (*result) {
    Login l = fresh_login(server);
    // Must be read before ui->value is assigned, since that destroys the form behind `r`.
    l.username = r->username;
    l.info = "Password reset. Sign in with your new password.";
    ui->value = std::move(l);
    co_return;
  }
  wipe(r->new_password);
  wipe(r->confirm_password);
  if (result->error().kind == BrokerErrorKind::PasswordResetUnavailable) {
    // Only this error drops the token. After any other failure it stays, so another password can
    // be sent with it.
    r->reset_token.reset();
    r->error = std::string(kResetUnavailable);
    for (auto& a : r->answers) wipe(a);
  } else {
    r->error = "Could not reset password: " + result->error().text();
  }
}

// The strings are moved so that the code is not left behind in a second copy by this function. The
// text passed to spawn names the task.
void start_two_factor(const rt::RuntimeHandle& runtime, TwoFactorLaunch l, UiStateHandle ui) {
  rt::spawn(runtime,
            two_factor_task(std::move(l.server), std::move(l.challenge), std::move(l.code), l.recovery_code,
                            std::move(ui)),
            "two_factor_task");
}

void start_change_password(const rt::RuntimeHandle& runtime, PasswordChangeLaunch l, UiStateHandle ui,
                           FormPlace place) {
  rt::spawn(runtime,
            change_password_task(std::move(l.server), std::move(l.challenge), std::move(l.new_password),
                                 std::move(l.username), std::move(ui), place),
            "change_password_task");
}

void start_recovery_catalogue_load(const rt::RuntimeHandle& runtime, std::string server, std::string challenge,
                                   UiStateHandle ui, FormPlace place) {
  rt::spawn(runtime, load_recovery_catalogue_task(std::move(server), std::move(challenge), std::move(ui), place),
            "load_recovery_catalogue_task");
}

void start_recovery_setup(const rt::RuntimeHandle& runtime, RecoverySetupLaunch l, UiStateHandle ui,
                          FormPlace place) {
  rt::spawn(runtime,
            recovery_setup_task(std::move(l.server), std::move(l.challenge), std::move(l.first_id),
                                std::move(l.first_answer), std::move(l.second_id), std::move(l.second_answer),
                                std::move(l.username), std::move(ui), place),
            "recovery_setup_task");
}

// `seq` is a plain number, so it can be read beside the moves whatever the order in which the
// arguments are evaluated.
void start_reset_questions(const rt::RuntimeHandle& runtime, ResetQuestionsLaunch l, UiStateHandle ui) {
  rt::spawn(runtime, reset_questions_task(std::move(l.server), std::move(l.username), std::move(ui), l.seq),
            "reset_questions_task");
}

void start_reset_verify(const rt::RuntimeHandle& runtime, ResetVerifyLaunch l, UiStateHandle ui) {
  rt::spawn(runtime,
            reset_verify_task(std::move(l.server), std::move(l.challenge), std::move(l.answers), std::move(ui), l.seq),
            "reset_verify_task");
}

void start_reset_complete(const rt::RuntimeHandle& runtime, ResetCompleteLaunch l, UiStateHandle ui) {
  rt::spawn(runtime,
            reset_complete_task(std::move(l.server), std::move(l.reset_token), std::move(l.new_password), std::move(ui),
                                l.seq),
            "reset_complete_task");
}

}  // namespace qm::native
