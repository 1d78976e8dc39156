// The account steps' tasks against the stand-in: what each outcome leaves in UiState, and
// that a result arriving after the user left its form writes nothing.
#include "client/native/account/account_tasks.hpp"

#include <gtest/gtest.h>

#include "client/native/app/account_setup.hpp"
#include "server/workspace-sim/sim_account.hpp"
#include "server/workspace-sim/tests/support/sim_coroutines.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"

namespace qm::native {
namespace {

namespace asio = boost::asio;

// Turns a task without a result into an awaitable that yields a value, which run_coro<int> can
// return. The 0 has no meaning.
asio::awaitable<int> finish(rt::Task<void> task) {
  co_await std::move(task);
  co_return 0;
}

// The closure shares the task through a pointer, so copying the closure does not copy the task.
// The task is moved out when the closure is called, so it can run only once. The tests read
// ui->value without the lock afterwards, which relies on the task having ended by then.
void run(rt::Task<void> task) {
  simtest::run_coro<int>([t = std::make_shared<rt::Task<void>>(std::move(task))]() { return finish(std::move(*t)); });
}

// Each test gets its own simulator, so added rules, changed passwords and refusal counts do not
// carry over to the next one.
struct Fixture : ::testing::Test {
  std::unique_ptr<sim::WorkspaceSim> s;
  std::string url;
  void SetUp() override {
    sim::SimConfig c;
    for (auto& u : sim::account_demo_users()) c.users.push_back(u);
    s = simtest::start_sim(c);
    url = s->http_url();
  }
  // The challenge of `user`'s sign-in stage.
  std::string challenge(const std::string& user, const std::string& password) {
    // Signs in with the password through the real client. The sign-in is expected to end in an
    // error, because that is where the challenge is carried; a plain success would give an empty
    // string.
    auto client = broker::new_broker_client(url).value();
    std::optional<std::string> out;
    auto ui = make_ui_state(fresh_login(url));
    out = simtest::run_coro<std::string>([&, client]() -> asio::awaitable<std::string> {
      auto r = co_await broker::login_with_password(client, user, password);
      co_return r ? std::string() : r.error().challenge;
    });
    return *out;
  }
};

// remember_device is set so that a test can see it reach the connect request.
TwoFactor two_factor(const std::string& server, const std::string& challenge) {
  TwoFactor t;
  t.server = server;
  t.username = "totp-demo";
  t.challenge = challenge;
  t.remember_device = true;
  return t;
}

// The refusals take the form's count to 1 and 2, one by each kind of code, and the third call
// connects. The simulator must have counted the same two, which shows that both calls reached it.
TEST_F(Fixture, TwoFactorCountsRefusalsAndConnectsOnTheRightCode) {
  const std::string c = challenge("totp-demo", "demo-password");
  auto ui = make_ui_state(two_factor(url, c));
  run(two_factor_task(url, c, "000000", false, ui));
  {
    auto& t = std::get<TwoFactor>(ui->value);
    EXPECT_EQ(t.error, "Code didn't match \u2014 try again");
    EXPECT_EQ(t.failed_attempts, 1);
    EXPECT_FALSE(t.busy);
  }
  run(two_factor_task(url, c, "AAAA", true, ui));
  EXPECT_EQ(std::get<TwoFactor>(ui->value).error, "Recovery code rejected");
  // The success replaces the form, so references into the old TwoFactor must not be used after
  // this call.
  run(two_factor_task(url, c, "123456", false, ui));
  const auto& rq = std::get<ConnectRequest>(ui->value);
  EXPECT_EQ(rq.username, "totp-demo");
  EXPECT_TRUE(rq.bearer.has_value());
  EXPECT_TRUE(rq.password.empty());
  EXPECT_TRUE(rq.remember_device);
  EXPECT_EQ(s->broker().refused_codes("totp-demo"), 2);
}

// Recovery codes are sent for i = 1 and 3 and ordinary codes for 0, 2 and 4, so both kinds must
// add to one count for the fifth refusal to end the stage.
TEST_F(Fixture, FifthRefusalReturnsToSignIn) {
  const std::string c = challenge("totp-demo", "demo-password");
  auto ui = make_ui_state(two_factor(url, c));
  for (int i = 0; i < 5; ++i) run(two_factor_task(url, c, "000000", i % 2 == 1, ui));
  const auto& l = std::get<Login>(ui->value);
  EXPECT_EQ(l.error, "Too many failed two-factor attempts. Please log in again.");
  EXPECT_EQ(l.username, "");
  EXPECT_EQ(l.server, url);
}

// Covers both ways of leaving: another screen is open, or the same kind of form is open with
// another challenge.
TEST_F(Fixture, FailureAfterTheUserLeftWritesNothing) {
  const std::string c = challenge("totp-demo", "demo-password");
  auto ui = make_ui_state(fresh_login("https://elsewhere.example"));
  run(two_factor_task(url, c, "000000", false, ui));
  EXPECT_EQ(std::get<Login>(ui->value).server, "https://elsewhere.example");
  EXPECT_FALSE(std::get<Login>(ui->value).error);

  // A password change of an older challenge does not touch a newer form.
  PasswordChangeForm newer{url, "change-demo", "another-challenge"};
  // Busy stands for a request of the newer form that is still running. A stale result that got
  // through would clear it and set an error.
  newer.busy = true;
  ui = make_ui_state(newer);
  run(change_password_task(url, "stale", "whatever-pw", "change-demo", ui, FormPlace::Screen));
  EXPECT_TRUE(std::get<PasswordChangeForm>(ui->value).busy);
  EXPECT_FALSE(std::get<PasswordChangeForm>(ui->value).error);
}

// The rule answers the first call with a 500 and the second reaches the simulator's own handler.
// The challenge survives the failure, so the same one is used for the retry.
TEST_F(Fixture, PasswordChangeConnectsAndFailureClearsTheFields) {
  const std::string c = challenge("change-demo", "temporary-password");
  PasswordChangeForm form{url, "change-demo", c};
  form.busy = true;
  // Set as if typed while the call was running, to show that a failure empties the field.
  form.confirm_password = "typed";
  auto ui = make_ui_state(form);
  s->broker().add_rule({"POST", "/v1/auth/login/change-password", 1, false, sim::SimResponse{500, {}, "nope"}});
  run(change_password_task(url, c, "brand-new-pass", "change-demo", ui, FormPlace::Screen));
  {
    const auto& f = std::get<PasswordChangeForm>(ui->value);
    EXPECT_FALSE(f.busy);
    EXPECT_EQ(f.confirm_password, "");
    EXPECT_EQ(f.error, "change password: broker rejected request: change-password http 500: nope");
  }
  run(change_password_task(url, c, "brand-new-pass", "change-demo", ui, FormPlace::Screen));
  const auto& rq = std::get<ConnectRequest>(ui->value);
  EXPECT_EQ(rq.username, "change-demo");
  EXPECT_FALSE(rq.remember_device);
  EXPECT_EQ(s->broker().user("change-demo")->password, "brand-new-pass");
}

// The form sits inside the session here, not at the top of the variant, so the error has to find
// its way through account_setup. The session itself must stay in place.
TEST_F(Fixture, AccountSetupFormLearnsItsFailure) {
  ConnectedSession session;
  AccountSetup setup;
  setup.password_change = PasswordChangeForm{url, "setup-demo", "pc-1"};
  setup.password_change.busy = true;
  session.account_setup = std::make_unique<AccountSetup>(std::move(setup));
  auto ui = make_ui_state(UiState(std::move(session)));
  run(change_password_task(url, "pc-1", "brand-new-pass", "setup-demo", ui, FormPlace::SessionSetup));
  const auto& f = std::get<ConnectedSession>(ui->value).account_setup->password_change;
  EXPECT_FALSE(f.busy);
  EXPECT_EQ(f.error, "change password: invalid credentials");  // the stand-in knows no "pc-1"
}

// The two rules are used up in order: first a good status without questions, then a 503. The third
// load gets the simulator's own catalogue of three questions. The waits are therefore 1000 ms,
// 2000 ms and back to 0.
TEST_F(Fixture, CatalogueFailureBacksOffAndShowsTheError) {
  RecoverySetupForm form;
  form.server = url;
  form.challenge = "c";
  form.loading = true;
  auto ui = make_ui_state(form);
  s->broker().add_rule({"GET", "/v1/auth/recovery-questions/catalogue", 1, false, sim::SimResponse{200, {}, "{}"}});
  s->broker().add_rule({"GET", "/v1/auth/recovery-questions/catalogue", 1, false, sim::SimResponse{503, {}, "busy"}});
  run(load_recovery_catalogue_task(url, "c", ui, FormPlace::Screen));
  {
    auto& f = std::get<RecoverySetupForm>(ui->value);
    EXPECT_FALSE(f.loading);
    EXPECT_EQ(f.load_backoff, std::chrono::milliseconds(1000));
    EXPECT_GT(f.next_load_at, std::chrono::steady_clock::now());
    // The task cleared the flag; it is set again as it would be for the next load.
    f.loading = true;
  }
  run(load_recovery_catalogue_task(url, "c", ui, FormPlace::Screen));
  {
    auto& f = std::get<RecoverySetupForm>(ui->value);
    EXPECT_EQ(f.load_backoff, std::chrono::milliseconds(2000));
    EXPECT_EQ(f.error, "load recovery questions: broker rejected request: recovery-catalogue http 503: busy");
  }
  run(load_recovery_catalogue_task(url, "c", ui, FormPlace::Screen));
  const auto& f = std::get<RecoverySetupForm>(ui->value);
  EXPECT_EQ(f.catalogue.size(), 3u);
  EXPECT_EQ(f.first_question, 0u);
  EXPECT_EQ(f.second_question, 1u);
  EXPECT_EQ(f.load_backoff, std::chrono::milliseconds(0));
  // 16000 doubled is 32000, which is cut to 30000; from there the wait no longer grows.
  EXPECT_EQ(next_catalogue_backoff(std::chrono::milliseconds(16000)), std::chrono::milliseconds(30000));
  EXPECT_EQ(next_catalogue_backoff(std::chrono::milliseconds(30000)), std::chrono::milliseconds(30000));
}

// Follows one user from saving the questions to a finished reset, so each step depends on what the
// one before stored. The simulator accepts "Rex" later although "  Rex " was saved.
TEST_F(Fixture, RecoverySetupThenResetThroughTheTasks) {
  const std::string c = challenge("recovery-demo", "demo-password");
  RecoverySetupForm form;
  form.server = url;
  form.username = "recovery-demo";
  form.challenge = c;
  form.busy = true;
  auto ui = make_ui_state(form);
  run(recovery_setup_task(url, c, "pet", "  Rex ", "street", "Elm", "recovery-demo", ui, FormPlace::Screen));
  ASSERT_TRUE(std::holds_alternative<ConnectRequest>(ui->value));

  PasswordReset reset;
  // The spaces show that the questions task writes back the server it was called with, not the
  // text in the field.
  reset.server = "  " + url + " ";
  reset.username = "recovery-demo";
  reset.request_id = next_reset_request();
  reset.busy = true;
  ui = make_ui_state(reset);
  run(reset_questions_task(url, "recovery-demo", ui, reset.request_id));
  {
    auto& r = std::get<PasswordReset>(ui->value);
    ASSERT_EQ(r.questions.size(), 2u);
    EXPECT_EQ(r.server, url);
    EXPECT_EQ(r.answers, (std::vector<std::string>{"", ""}));
    ASSERT_TRUE(r.challenge);
  }
  // Copied out, because the form that holds the challenge is changed by the calls that follow.
  const std::string rc = *std::get<PasswordReset>(ui->value).challenge;
  // The task sends the answers from its arguments, not these. They only show that a refusal
  // empties the fields and still leaves two entries.
  std::get<PasswordReset>(ui->value).answers = {"x", "y"};
  run(reset_verify_task(url, rc, {{"pet", "Rex"}, {"street", "wrong"}}, ui, reset.request_id));
  EXPECT_EQ(std::get<PasswordReset>(ui->value).error, "Security answers were not accepted");
  EXPECT_EQ(std::get<PasswordReset>(ui->value).answers, (std::vector<std::string>{"", ""}));
  // Uses the same challenge again: one wrong set of answers does not end the reset.
  run(reset_verify_task(url, rc, {{"pet", "Rex"}, {"street", "Elm"}}, ui, reset.request_id));
  {
    auto& r = std::get<PasswordReset>(ui->value);
    ASSERT_TRUE(r.reset_token) << r.error.value_or("");
    EXPECT_EQ(r.info, "Answers verified. Enter a new password.");
  }
  // A result for an older request number is dropped.
  const std::string token = *std::get<PasswordReset>(ui->value).reset_token;
  // The call still goes to the broker; only its result is ignored, so the form and its token are
  // left as they were.
  run(reset_complete_task(url, token, "short", ui, reset.request_id + 1000));
  EXPECT_TRUE(std::holds_alternative<PasswordReset>(ui->value));
  // With the right number the same token completes the reset, and the sign-in screen takes its
  // user name from the form.
  run(reset_complete_task(url, token, "a-long-new-password", ui, reset.request_id));
  const auto& l = std::get<Login>(ui->value);
  EXPECT_EQ(l.info, "Password reset. Sign in with your new password.");
  EXPECT_EQ(l.username, "recovery-demo");
  EXPECT_EQ(s->broker().user("recovery-demo")->password, "a-long-new-password");
}

// The pattern covers every reset path, and the client reports the 501 as PasswordResetUnavailable.
// The form is filled by hand as if the first two steps had succeeded.
TEST_F(Fixture, ResetUnavailableTexts) {
  s->broker().add_rule({"POST", "/v1/auth/password-reset/*", -1, false, sim::SimResponse{501}});
  PasswordReset reset;
  reset.request_id = next_reset_request();
  reset.challenge = "c";
  reset.reset_token = "t";
  reset.questions = {{"a", "A"}};
  reset.answers = {"x"};
  reset.new_password = "n";
  auto ui = make_ui_state(reset);
  run(reset_complete_task(url, "t", "a-long-new-password", ui, reset.request_id));
  const auto& r = std::get<PasswordReset>(ui->value);
  EXPECT_EQ(r.error, std::string(kResetUnavailable));
  // The last step drops the token but keeps the challenge, unlike the verify step, which drops the
  // challenge on the same error. The answer is emptied and its entry stays, in line with the one
  // question.
  EXPECT_FALSE(r.reset_token);
  EXPECT_TRUE(r.challenge);
  EXPECT_EQ(r.new_password, "");
  EXPECT_EQ(r.answers, (std::vector<std::string>{""}));
}

}  // namespace
}  // namespace qm::native
