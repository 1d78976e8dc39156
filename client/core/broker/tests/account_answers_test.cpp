// What each account step makes of the broker's answers: the judges' outcome and error
// text for every status class, the readers' strict rules, and the exact request bodies.
#include "client/core/broker/account_calls.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace qm::broker {
namespace {

// A fully read answer: body_complete is set and failure is empty, so a judge has just the status
// and the body to go by.
HttpResponse answer(long status, std::string body) { return HttpResponse{status, std::move(body), true, ""}; }
// Status 0 is what HttpResponse::sent() tests for, so a judge must take this as no answer at all
// and carry the failure text into its error.
HttpResponse unsent() { return HttpResponse{0, "", false, "Couldn't connect to server — Connection refused"}; }
// The status arrived but the body broke off after five bytes, with body_complete false. A judge
// has to look at that flag and not try to decode the fragment.
HttpResponse cut(long status) { return HttpResponse{status, "{\"bea", false, "Transferred a partial file"}; }

// Folds success and error into one string so that a table row can hold either. Success loses its
// value this way, which is why the tests check bearers, challenges and questions separately.
template <typename T>
std::string outcome_text(const Result<T, BrokerError>& r) {
  return r ? std::string("ok") : r.error().text();
}

struct Case {
  const char* name;
  HttpResponse response;
  std::string expected;  // "ok" or the error's text
};

// The judge hands back text, so judges with different result types share this loop. EXPECT keeps
// going after a mismatch, and the row's name tells which answer was misjudged.
void run_table(const std::vector<Case>& cases, const std::function<std::string(const HttpResponse&)>& judge) {
  for (const auto& c : cases) EXPECT_EQ(judge(c.response), c.expected) << c.name;
}

// The second argument of judge_two_factor picks the word in the error texts: false gives "totp",
// true gives "recovery".
TEST(TwoFactorAnswers, EveryOutcomeAndItsText) {
  // A 401 drops its body and becomes invalid credentials, while other refused statuses quote
  // theirs. An unreadable body leaves the quote empty, so cut(500) ends in "http 500: ". A cut 2xx
  // counts as a decode failure for this call, whereas the change-password and catalogue judges
  // report it as unreachable.
  const std::vector<Case> code = {
      {"bearer", answer(200, R"({"bearer":"b1"})"), "ok"},
      {"bearer with a further stage still succeeds", answer(200, R"({"bearer":"b","stage":"password-change-required"})"), "ok"},
      {"no bearer", answer(200, R"({"user_id":"u"})"), "broker error: totp OK but no bearer in response"},
      {"refused", answer(401, "nope"), "invalid credentials"},
      {"428 is no stage here", answer(428, R"({"stage":"totp-required"})"),
       R"(broker rejected request: totp http 428: {"stage":"totp-required"})"},
      {"server error", answer(503, "down"), "broker rejected request: totp http 503: down"},
      {"status error with an unreadable body", cut(500), "broker rejected request: totp http 500: "},
      {"unsent", unsent(), "broker unreachable: Couldn't connect to server — Connection refused"},
      {"2xx body cut", cut(200), "broker error: decode totp: Transferred a partial file"},
  };
  run_table(code, [](const HttpResponse& r) { return outcome_text(judge_two_factor(r, false)); });
  // The table proves success alone; this checks that the bearer itself comes through.
  EXPECT_EQ(judge_two_factor(answer(200, R"({"bearer":"b1"})"), false)->bearer, "b1");
  EXPECT_EQ(outcome_text(judge_two_factor(answer(200, "{}"), true)),
            "broker error: recovery OK but no bearer in response");
  EXPECT_EQ(outcome_text(judge_two_factor(answer(500, "x"), true)), "broker rejected request: recovery http 500: x");
  // Just the prefix is compared, which leaves the decoder's own wording after it open.
  EXPECT_EQ(outcome_text(judge_two_factor(answer(200, "[1]"), false)).rfind("broker error: decode totp: ", 0), 0u);
}

// This step can lead to a further stage by two routes, a 2xx body or a 428 body, and both must end
// in the same kind of staged error.
TEST(ChangePasswordAnswers, RoutesStagesAndNamesFailures) {
  // A known stage outranks a bearer: the totp row carries bearer "b" and still fails with
  // two-factor required. The admin stage is not recognised, so with a 2xx it ends as a missing
  // bearer and with a 428 as an ordinary rejection quoting the body.
  const std::vector<Case> cases = {
      {"bearer", answer(200, R"({"bearer":"b"})"), "ok"},
      {"2xx totp stage", answer(200, R"({"stage":"totp-required","challenge":"c","bearer":"b"})"), "two-factor required"},
      {"2xx change again", answer(200, R"({"stage":"password-change-required"})"), "password change required"},
      {"2xx admin stage is no stage here", answer(200, R"({"stage":"admin-passkey-required"})"),
       "broker error: change-password OK but no bearer in response"},
      {"428 staged", answer(428, R"({"stage":"recovery-questions-required","challenge":"c"})"),
       "recovery questions required"},
      {"428 not staged", answer(428, "plain"), "broker rejected request: change-password http 428: plain"},
      {"428 admin stage", answer(428, R"({"stage":"admin-passkey-required"})"),
       R"(broker rejected request: change-password http 428: {"stage":"admin-passkey-required"})"},
      {"401", answer(401, ""), "invalid credentials"},
      {"body cut", cut(200), "broker unreachable: Transferred a partial file"},
      {"not JSON", answer(200, "<html>"), "broker error: decode change-password: expected value at line 1 column 1"},
  };
  run_table(cases, [](const HttpResponse& r) { return outcome_text(judge_change_password(r)); });

  // The three questions come in three accepted shapes: an object, an [id, prompt] pair, and an
  // object with its keys reversed. All must end as the same id and prompt fields.
  auto staged = judge_change_password(answer(
      428, R"({"stage":"recovery-questions-required","challenge":"c9","catalogue":{"questions":[{"id":"a","prompt":"A"},["b","B"],{"prompt":"C","id":"c"}]}})"));
  // A staged answer is an error result, and the error carries the challenge and questions that the
  // next step needs.
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().challenge, "c9");
  EXPECT_EQ(staged.error().questions,
            (std::vector<RecoveryQuestion>{{"a", "A"}, {"b", "B"}, {"c", "C"}}));
}

TEST(RecoveryAnswers, CatalogueIsReadStrictly) {
  // A missing question list reads as an empty one, but a question without its prompt fails the
  // whole body. In the array form the outer array stands for the body, the next for the list and
  // the innermost for one question. The trailing x is the 18th character: the object takes 16 and
  // the space is the 17th. A 401 stays a plain rejection, since no credentials are being judged.
  const std::vector<Case> cases = {
      {"three", answer(200, R"({"questions":[{"id":"a","prompt":"A"},{"id":"b","prompt":"B"},{"id":"c","prompt":"C"}]})"), "ok"},
      {"empty object", answer(200, "{}"), "ok"},
      {"array form", answer(200, R"([[["p","Pet?"]]])"), "ok"},
      {"missing prompt", answer(200, R"({"questions":[{"id":"a"}]})"),
       "broker error: decode recovery catalogue: missing field `prompt`"},
      {"trailing text", answer(200, R"({"questions":[]} x)"),
       "broker error: decode recovery catalogue: trailing characters at line 1 column 18"},
      {"401 is a plain rejection", answer(401, "who"), "broker rejected request: recovery-catalogue http 401: who"},
      {"body cut", cut(200), "broker unreachable: Transferred a partial file"},
  };
  run_table(cases, [](const HttpResponse& r) { return outcome_text(judge_recovery_catalogue(r)); });
  EXPECT_EQ(judge_recovery_catalogue(answer(200, R"([[["p","Pet?"]]])"))->questions,
            (std::vector<RecoveryQuestion>{{"p", "Pet?"}}));

  // The loop condition is <=, so the list holds one question more than the limit: 257 entries
  // against a limit of 256. The comma is left out before the first entry to keep the JSON valid.
  std::string many = R"({"questions":[)";
  for (std::size_t i = 0; i <= kMaxRecoveryQuestions; ++i) many += std::string(i ? "," : "") + R"(["i","p"])";
  many += "]}";
  EXPECT_EQ(outcome_text(judge_recovery_catalogue(answer(200, many))),
            "broker error: decode recovery catalogue: 257 questions, more than a catalogue may hold");
}

TEST(RecoveryAnswers, SetupCountsAnAcceptedAnswerWithoutBearerAsDone) {
  // Runs both steps in sequence, because the judge's answer alone does not yet say whether the
  // user is signed in; recovery_setup_result turns acceptance without a bearer into an error.
  auto setup = [](const HttpResponse& r) { return recovery_setup_result(judge_recovery_setup(r)); };
  // A stage counts in a 2xx body but not in a 428, the reverse of nothing in the two-factor table,
  // where 428 is a plain rejection too. For "nope" the n could open null, so the fault is reported
  // at the second character.
  const std::vector<Case> cases = {
      {"bearer", answer(200, R"({"bearer":"b"})"), "ok"},
      {"accepted without bearer", answer(200, "{}"), "broker error: recovery setup accepted; sign in again to continue"},
      {"2xx stage", answer(200, R"({"stage":"totp-required","challenge":"c"})"), "two-factor required"},
      {"428", answer(428, R"({"stage":"totp-required"})"),
       R"(broker rejected request: recovery-setup http 428: {"stage":"totp-required"})"},
      {"401", answer(401, ""), "invalid credentials"},
      {"not JSON", answer(200, "nope"), "broker error: decode recovery setup: expected ident at line 1 column 2"},
  };
  run_table(cases, [&](const HttpResponse& r) { return outcome_text(setup(r)); });
  auto accepted = setup(answer(200, "{}"));
  ASSERT_FALSE(accepted);
  // Both errors read as "broker error: ...", yet one means the answers were stored and the other
  // that the reply was unreadable. The predicate has to tell them apart.
  EXPECT_TRUE(recovery_setup_accepted(accepted.error()));
  EXPECT_FALSE(recovery_setup_accepted(BrokerError::other("decode recovery setup: x")));
}

TEST(PasswordResetAnswers, EachCallsStatusTable) {
  // A missing question list has a message of its own, while a missing or repeated challenge is a
  // decode failure. The statuses 404, 405 and 501 all mean that the broker offers no reset, and a
  // 401 is an ordinary rejection because no answers have been given yet.
  const std::vector<Case> questions = {
      {"two questions", answer(200, R"({"challenge":"c","questions":[{"id":"a","prompt":"A"}]})"), "ok"},
      {"no questions key", answer(200, R"({"challenge":"c"})"),
       "broker error: password reset returned no security questions"},
      {"missing challenge", answer(200, R"({"questions":[]})"),
       "broker error: decode password-reset questions: missing field `challenge`"},
      {"duplicate key", answer(200, R"({"challenge":"c","challenge":"d","questions":[]})"),
       "broker error: decode password-reset questions: duplicate field `challenge`"},
      {"401 is an ordinary rejection", answer(401, "no"), "broker rejected request: password-reset questions http 401: no"},
      {"404", answer(404, ""), "password reset is not available"},
      {"405", answer(405, ""), "password reset is not available"},
      {"501", answer(501, ""), "password reset is not available"},
      {"500", answer(500, "boom"), "broker rejected request: password-reset questions http 500: boom"},
      {"unsent", unsent(), "broker unreachable: Couldn't connect to server — Connection refused"},
  };
  run_table(questions, [](const HttpResponse& r) { return outcome_text(judge_password_reset_questions(r)); });

  // From this step on a 401 means that what the user supplied was refused, so it becomes invalid
  // credentials. The reset token is required, unlike the question list of a catalogue.
  const std::vector<Case> verify = {
      {"token", answer(200, R"({"reset_token":"t"})"), "ok"},
      {"array form", answer(200, R"(["t"])"), "ok"},
      {"no token", answer(200, "{}"), "broker error: decode password-reset verify: missing field `reset_token`"},
      {"401 rejects the answers", answer(401, ""), "invalid credentials"},
      {"405", answer(405, ""), "password reset is not available"},
      {"500", answer(500, ""), "broker rejected request: password-reset verify http 500: "},
  };
  run_table(verify, [](const HttpResponse& r) { return outcome_text(judge_password_reset_verify(r)); });

  // Success rests on the status alone: "not read" is no JSON and still passes with a 200.
  const std::vector<Case> complete = {
      {"204", answer(204, ""), "ok"},
      {"200 with any body", answer(200, "not read"), "ok"},
      {"401", answer(401, ""), "invalid credentials"},
      {"501", answer(501, ""), "password reset is not available"},
      {"422", answer(422, "short"), "broker rejected request: password-reset complete http 422: short"},
  };
  run_table(complete, [](const HttpResponse& r) { return outcome_text(judge_password_reset_complete(r)); });
}

TEST(PasswordResetAnswers, QuotedBodyIsCutAtACharacterBoundary) {
  // Makes 300 bytes: 199 of x, two for one character, 99 of y. A cut after 200 bytes would split
  // that character, so the quote has to stop at 199.
  std::string body(199, 'x');
  body += "\xC3\xA9";  // é spans bytes 200 and 201
  body += std::string(99, 'y');
  auto r = judge_password_reset_questions(answer(500, body));
  ASSERT_FALSE(r);
  // The detail field lacks the "broker rejected request: " lead that text() puts in front.
  EXPECT_EQ(r.error().detail, "password-reset questions http 500: " + std::string(199, 'x'));
}

// Whole strings are compared, so a change of key order, escaping or trimming shows up as a
// failure.
TEST(AccountBodies, KeysInTheirFixedOrderAndEscaped) {
  // The spaces around the code must survive; the builder does not trim.
  EXPECT_EQ(two_factor_body("c", " 12 ", false), R"({"challenge":"c","code":" 12 "})");
  EXPECT_EQ(two_factor_body("c", "AB", true), R"({"challenge":"c","recovery_code":"AB"})");
  EXPECT_EQ(change_password_body("c", "p\"w"), R"({"challenge":"c","new_password":"p\"w"})");
  // Setup names each question with "question_id", while the reset's verify body uses "id" for the
  // same thing. The two builders cannot share one answer format.
  EXPECT_EQ(recovery_setup_body("c", "teacher", " a ", "pet", "b"),
            R"({"challenge":"c","answers":[{"question_id":"teacher","answer":" a "},{"question_id":"pet","answer":"b"}]})");
  EXPECT_EQ(password_reset_questions_body("ann"), R"({"username":"ann","client_id":"quillmarsh-native"})");
  // An empty answer list is still written as [], so the key is present in either case.
  EXPECT_EQ(password_reset_verify_body("c", {}), R"({"challenge":"c","answers":[]})");
  EXPECT_EQ(password_reset_verify_body("c", {{"a", "x"}, {"b", "y"}}),
            R"({"challenge":"c","answers":[{"id":"a","answer":"x"},{"id":"b","answer":"y"}]})");
  EXPECT_EQ(password_reset_complete_body("t", "pw"), R"({"reset_token":"t","new_password":"pw"})");
}

}  // namespace
}  // namespace qm::broker
