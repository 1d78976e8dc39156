// The account steps' broker calls against the stand-in on loopback: the exact requests on
// the wire, and the stand-in's account state (refused codes, changed passwords, stored
// recovery answers, the reset) seen through the client's calls.
#include "client/core/broker/account_calls.hpp"

#include <gtest/gtest.h>

#include "client/core/broker/tests/support/broker_call.hpp"
#include "server/workspace-sim/sim_account.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"

namespace qm {
namespace {

using namespace broker;
using broker::test::call;

// The added slash checks that a base URL ending in one is accepted and does not double up: the
// targets asserted below still start with a single slash.
BrokerClient client_for(const sim::WorkspaceSim& s) { return new_broker_client(s.http_url() + "/").value(); }

// Signs `user` in and returns the challenge of its stage answer.
std::string stage_challenge(sim::WorkspaceSim& s, const std::string& user, const std::string& password) {
  const BrokerClient client = client_for(s);
  auto r = call<LoginOutcome>([&]() { return login_with_password(client, user, password); });
  // The sign-in is meant to fail, since a pending stage is delivered as an error holding the
  // challenge. Should it succeed, the test is marked failed but continues with an empty challenge.
  EXPECT_FALSE(r);
  return r ? std::string() : r.error().challenge;
}

// Each test builds its own simulator from this list, so a password changed or an answer stored in
// one test cannot reach another.
sim::SimConfig demo_config() {
  sim::SimConfig c;
  for (auto& u : sim::account_demo_users()) c.users.push_back(u);
  return c;
}

TEST(AccountCallsOnLoopback, TwoFactorWrongThenRightCode) {
  auto s = simtest::start_sim(demo_config());
  const std::string challenge = stage_challenge(*s, "totp-demo", "demo-password");
  ASSERT_FALSE(challenge.empty());
  // Drops the sign-in from the record, so that index 0 below is the first two-factor request.
  s->broker().clear_requests();
  auto client = client_for(*s);
  // The wrong code goes first on purpose: the second call reuses the same challenge, which shows
  // that a refusal does not use it up.
  auto wrong = call<LoginOutcome>([&]() { return verify_two_factor(client, challenge, "000000", false); });
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, BrokerErrorKind::InvalidCredentials);
  // Read from the simulator's side, this confirms that the code was judged and refused there, and
  // that the error was not made up by the client.
  EXPECT_EQ(s->broker().refused_codes("totp-demo"), 1);
  auto right = call<LoginOutcome>([&]() { return verify_two_factor(client, challenge, "123456", false); });
  ASSERT_TRUE(right) << right.error().text();
  EXPECT_FALSE(right->bearer.empty());

  auto recs = s->broker().requests();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].method, "POST");
  EXPECT_EQ(recs[0].target, "/v1/auth/login/totp");
  EXPECT_EQ(recs[0].body, R"({"challenge":")" + challenge + R"(","code":"000000"})");
  EXPECT_EQ(recs[0].header("Content-Type"), "application/json");
  // The user has no bearer until this step succeeds, so the request must go out without the
  // header.
  EXPECT_EQ(recs[0].header("Authorization"), std::nullopt);
}

TEST(AccountCallsOnLoopback, RecoveryCodeGoesToItsOwnPath) {
  auto s = simtest::start_sim(demo_config());
  const std::string challenge = stage_challenge(*s, "totp-demo", "demo-password");
  s->broker().clear_requests();
  // The last argument changes both the path and the key of the body: true gives /recovery with
  // "recovery_code", false gives /totp with "code".
  auto r = call<LoginOutcome>([&]() { return verify_two_factor(client_for(*s), challenge, "ABCD1234EFGH5678", true); });
  ASSERT_TRUE(r) << r.error().text();
  auto recs = s->broker().requests();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].target, "/v1/auth/login/recovery");
  EXPECT_EQ(recs[0].body, R"({"challenge":")" + challenge + R"(","recovery_code":"ABCD1234EFGH5678"})");
}

TEST(AccountCallsOnLoopback, ChangedPasswordReplacesTheOldOne) {
  auto s = simtest::start_sim(demo_config());
  const std::string challenge = stage_challenge(*s, "change-demo", "temporary-password");
  s->broker().clear_requests();
  auto client = client_for(*s);
  auto r = call<LoginOutcome>([&]() { return change_password(client, challenge, "brand-new-pass"); });
  ASSERT_TRUE(r) << r.error().text();
  // Index 0 is the change itself because the record was cleared after the sign-in.
  EXPECT_EQ(s->broker().requests().at(0).target, "/v1/auth/login/change-password");
  EXPECT_EQ(s->broker().requests().at(0).body, R"({"challenge":")" + challenge + R"(","new_password":"brand-new-pass"})");
  const std::string user = "change-demo", old_password = "temporary-password", new_password = "brand-new-pass";
  // Trying both passwords shows that the account really changed. Had the new one merely been
  // added, this sign-in would still succeed.
  auto old_pw = call<LoginOutcome>([&]() { return login_with_password(client, user, old_password); });
  ASSERT_FALSE(old_pw);
  EXPECT_EQ(old_pw.error().kind, BrokerErrorKind::InvalidCredentials);
  auto new_pw = call<LoginOutcome>([&]() { return login_with_password(client, user, new_password); });
  EXPECT_TRUE(new_pw) << new_pw.error().text();
}

TEST(AccountCallsOnLoopback, RecoverySetupThenResetWithTheSameAnswers) {
  auto s = simtest::start_sim(demo_config());
  auto client = client_for(*s);
  // Runs before any sign-in, so the catalogue must be readable without a challenge or bearer.
  auto catalogue = call<RecoveryCatalogueBody>([&]() { return fetch_recovery_catalogue(client); });
  ASSERT_TRUE(catalogue) << catalogue.error().text();
  ASSERT_EQ(catalogue->questions.size(), 3u);
  EXPECT_EQ(s->broker().requests().back().method, "GET");
  EXPECT_EQ(s->broker().requests().back().target, "/v1/auth/recovery-questions/catalogue");

  const std::string challenge = stage_challenge(*s, "recovery-demo", "demo-password");
  s->broker().clear_requests();
  // The first answer has spaces around it, and the body check below expects them on the wire. The
  // client sends what was typed and leaves trimming to the broker.
  auto setup = call<LoginOutcome>(
      [&]() { return setup_recovery_questions(client, challenge, "teacher", " Ms Ash ", "pet", "rex"); });
  ASSERT_TRUE(setup) << setup.error().text();
  EXPECT_EQ(s->broker().requests().at(0).body,
            R"({"challenge":")" + challenge +
                R"(","answers":[{"question_id":"teacher","answer":" Ms Ash "},{"question_id":"pet","answer":"rex"}]})");

  // The reset asks the stored questions, in the order they were set up.
  s->broker().clear_requests();
  // Starts over from the user name alone; the reset gets a challenge of its own, separate from the
  // setup's.
  auto qs = call<PasswordResetQuestionsResponseBody>([&]() { return password_reset_questions(client, "recovery-demo"); });
  ASSERT_TRUE(qs) << qs.error().text();
  ASSERT_EQ(qs->questions.size(), 2u);
  EXPECT_EQ(qs->questions[0].id, "teacher");
  EXPECT_EQ(s->broker().requests().at(0).body, R"({"username":"recovery-demo","client_id":"quillmarsh-native"})");

  // The teacher answer is right and the pet answer wrong, so one miss is enough for a refusal. The
  // same challenge is used again below and must outlive it.
  auto rejected = call<PasswordResetVerifyResponseBody>(
      [&]() { return password_reset_verify(client, qs->challenge, {{"teacher", "Ms Ash"}, {"pet", "cat"}}); });
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().kind, BrokerErrorKind::InvalidCredentials);
  // Compared after the same trimming as on setup.
  auto token = call<PasswordResetVerifyResponseBody>(
      [&]() { return password_reset_verify(client, qs->challenge, {{"teacher", "Ms Ash"}, {"pet", "rex"}}); });
  ASSERT_TRUE(token) << token.error().text();
  // Completes the chain: the questions call gives the challenge, verify trades it with the answers
  // for a token, and this call trades the token for the new password.
  auto done = call<Unit>([&]() { return password_reset_complete(client, token->reset_token, "a-long-new-password"); });
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(s->broker().requests().back().body,
            R"({"reset_token":")" + token->reset_token + R"(","new_password":"a-long-new-password"})");
  const std::string user = "recovery-demo", password = "a-long-new-password";
  // The first sign-in of this account stopped at the recovery stage. This one must go straight
  // through, which shows that the stored answers cleared the stage as well as that the reset took
  // effect.
  auto signed_in = call<LoginOutcome>([&]() { return login_with_password(client, user, password); });
  EXPECT_TRUE(signed_in) << signed_in.error().text();
}

TEST(AccountCallsOnLoopback, ScriptedFailuresReachTheirTexts) {
  auto s = simtest::start_sim(demo_config());
  auto client = client_for(*s);
  // The pattern covers the paths of the reset calls, and the count of 1 limits the rule to a
  // single request.
  s->broker().add_rule({"POST", "/v1/auth/password-reset/*", 1, false, sim::SimResponse{405}});
  auto unavailable = call<PasswordResetQuestionsResponseBody>([&]() { return password_reset_questions(client, "x"); });
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().text(), "password reset is not available");

  sim::SimResponse drop;
  drop.delivery = sim::Delivery::DropConnection;
  // Every time: curl sends a request again once when a reused connection drops.
  s->broker().add_rule({"GET", "/v1/auth/recovery-questions/catalogue", -1, false, drop});
  // No status ever arrives, so the failure must surface as unreachable and not as a rejection.
  auto dropped = call<RecoveryCatalogueBody>([&]() { return fetch_recovery_catalogue(client); });
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind, BrokerErrorKind::Unreachable);
  // The drop rule has no limit and would stay in force, so it is removed before the next call.
  s->broker().clear_rules();

  // An account that registered no answers gets no questions.
  auto none = call<PasswordResetQuestionsResponseBody>([&]() { return password_reset_questions(client, "demo"); });
  ASSERT_FALSE(none);
  ASSERT_FALSE(none);
  // The same text as for a 2xx answer without questions, and distinct from the "not available"
  // text that a missing endpoint gives.
  EXPECT_EQ(none.error().text(), "broker error: password reset returned no security questions");
}

}  // namespace
}  // namespace qm
