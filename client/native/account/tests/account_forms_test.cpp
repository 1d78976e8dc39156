// The account forms' checks and what a valid submission leaves behind.
#include "client/native/account/account_forms.hpp"

#include <gtest/gtest.h>

#include "client/core/broker/account_calls.hpp"
#include "client/native/app/account_setup.hpp"

namespace qm::native {
namespace {

// The bytes C3 A9 are one non-ASCII letter in UTF-8 and are dropped whole. The literal is split
// because "\xA967" would be read as one long hex escape. The first input has seven digits and
// keeps six; the second is cut to 16 characters: 4 + 4 + 4 + 3 + 1.
TEST(AccountForms, CodeFiltersKeepOnlyTheirCharacters) {
  EXPECT_EQ(filter_totp_code("1a2 3-4b5\xC3\xA9" "67"), "123456");
  EXPECT_EQ(filter_recovery_code("abcd-EFGH-1234-\xC3\xA9xyz-9999"), "abcdEFGH1234xyz9");
}

// A refused submission must not set busy, or the later valid one could not start. Switching the
// mode clears both the error and the typed code.
TEST(AccountForms, TwoFactorChecksThenStartsOnce) {
  TwoFactor t;
  t.code = "12345";
  EXPECT_FALSE(submit_two_factor(t));
  EXPECT_EQ(t.error, "Enter all 6 digits");
  t.use_recovery_code = true;
  EXPECT_FALSE(submit_two_factor(t));
  EXPECT_EQ(t.error, "Enter your recovery code");
  toggle_two_factor_mode(t);
  EXPECT_FALSE(t.error);
  EXPECT_EQ(t.code, "");
  t.code = "123456";
  auto l = submit_two_factor(t);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->code, "123456");
  EXPECT_TRUE(t.busy);
  EXPECT_EQ(t.code, "123456");  // the entered code stays in its field
}

// Length is checked before equality, so the first submission reports the length although the
// passwords differ too. A refusal leaves both fields as typed; only the accepted one empties them.
TEST(AccountForms, PasswordChangeChecksInOrderAndMovesThePasswordOut) {
  PasswordChangeForm f{"s", "u", "c"};
  f.new_password = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";  // 7 characters, 14 bytes
  f.confirm_password = "other";
  EXPECT_FALSE(submit_password_change(f));
  EXPECT_EQ(f.error, "New password must be at least 8 characters.");
  f.new_password = "abcdefgh";
  EXPECT_FALSE(submit_password_change(f));
  EXPECT_EQ(f.error, "The two passwords do not match.");
  EXPECT_EQ(f.confirm_password, "other");
  f.confirm_password = "abcdefgh";
  auto l = submit_password_change(f);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->new_password, "abcdefgh");
  EXPECT_EQ(f.new_password, "");
  EXPECT_EQ(f.confirm_password, "");
  EXPECT_TRUE(f.busy);
  EXPECT_FALSE(f.error);
}

// Both indexes start at 0, which is the same question twice. " x " has one character once the
// spaces are ignored and fails; " xy " has two and passes. Indexes 2 and 0 then give the ids "c"
// and "a".
TEST(AccountForms, RecoverySetupChecksChoicesAndAnswers) {
  RecoverySetupForm f;
  f.catalogue = {{"a", "A"}, {"b", "B"}, {"c", "C"}};
  f.first_answer = " x ";
  f.second_answer = "yy";
  EXPECT_FALSE(submit_recovery_setup(f));
  EXPECT_EQ(f.error, "Choose two different questions.");
  f.first_question = 2;
  EXPECT_FALSE(submit_recovery_setup(f));
  EXPECT_EQ(f.error, "Both answers must be at least two characters.");
  f.first_answer = " xy ";
  auto l = submit_recovery_setup(f);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->first_id, "c");
  EXPECT_EQ(l->second_id, "a");
  EXPECT_EQ(l->first_answer, " xy ");  // sent as typed
  EXPECT_EQ(f.first_answer, "");
  EXPECT_EQ(f.second_answer, "");
}

// The time is a parameter, so the test needs no sleep. The limit itself counts as reached: a load
// is refused at `now` but starts exactly one second later.
TEST(AccountForms, CatalogueLoadsWaitForTheirBackOff) {
  RecoverySetupForm f;
  const auto now = std::chrono::steady_clock::now();
  f.next_load_at = now + std::chrono::seconds(1);
  EXPECT_FALSE(start_catalogue_load(f, now));
  EXPECT_TRUE(start_catalogue_load(f, now + std::chrono::seconds(1)));
  EXPECT_TRUE(f.loading);
  EXPECT_FALSE(start_catalogue_load(f, now + std::chrono::seconds(2)));  // one at a time
}

// Walks one form through all three steps. Server, user name and answers are trimmed in the launch,
// while the form keeps what was typed.
TEST(AccountForms, ResetStepsCheckAndNumberTheirRequests) {
  PasswordReset r;
  r.server = "   ";
  r.username = "ann";
  EXPECT_FALSE(submit_reset_questions(r));
  EXPECT_EQ(r.error, "Server and username are required");
  r.server = " https://b.example ";
  r.username = " ann ";
  auto q = submit_reset_questions(r);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->server, "https://b.example");
  EXPECT_EQ(q->username, "ann");
  EXPECT_EQ(r.username, " ann ");
  EXPECT_GE(q->seq, 1u);

  r.questions = {{"a", "A"}, {"b", "B"}};
  r.answers = {" rex ", "  "};
  r.challenge = "c";
  r.info = "kept";
  EXPECT_FALSE(submit_reset_verify(r));
  EXPECT_EQ(r.error, "Answer every security question");
  EXPECT_EQ(r.info, "kept");
  r.answers[1] = "elm";
  auto v = submit_reset_verify(r);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->answers, (std::vector<broker::ResetAnswer>{{"a", "rex"}, {"b", "elm"}}));
  // A later step gets a higher number, so a late result of an earlier one no longer matches.
  EXPECT_GT(v->seq, q->seq);

  // 11 characters, one short of the limit; "twelve chars" has exactly 12 with its space.
  r.new_password = "elevenchars";
  r.confirm_password = "different";
  EXPECT_FALSE(submit_reset_complete(r));
  EXPECT_EQ(r.error, "Use at least 12 characters");
  r.new_password = "twelve chars";
  EXPECT_FALSE(submit_reset_complete(r));
  EXPECT_EQ(r.error, "Passwords do not match");
  r.confirm_password = "twelve chars";
  auto c = submit_reset_complete(r);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->new_password, "twelve chars");
  EXPECT_EQ(r.new_password, "");
  EXPECT_EQ(r.confirm_password, "");
}

// A step needs both its required action and its challenge.
TEST(AccountForms, SetupWindowShowsTheFirstStepThatHasItsChallenge) {
  AccountSetup s;
  s.required_actions = {"password_change", "recovery_questions"};
  s.password_change_challenge = "p";
  s.recovery_setup_challenge = "r";
  EXPECT_EQ(account_setup_step(s), SetupStep::PasswordChange);
  s.password_change_challenge.reset();
  EXPECT_EQ(account_setup_step(s), SetupStep::RecoveryQuestions);
  // The recovery challenge is still set here, so only the capital letter makes the difference:
  // names are compared exactly.
  s.required_actions = {"Recovery_questions", "other"};
  EXPECT_EQ(account_setup_step(s), SetupStep::Missing);
}

}  // namespace
}  // namespace qm::native
