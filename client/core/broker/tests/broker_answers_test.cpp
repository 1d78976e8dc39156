// Reading the broker's answers: the strict sign-in bodies and their routing, the session
// answer's strict and tolerant readings, and the recommended-version aliases.
#include "client/core/broker/broker_answers.hpp"

#include <gtest/gtest.h>


#include "client/core/broker/update_hint.hpp"

namespace qm::broker {
namespace {

// Joins the two steps of reading a sign-in answer: the strict reader, then the routing by stage
// and bearer. The word names the call in error texts, as in "decode login: ..." or "login OK but
// no bearer in response". The admin flag decides whether the passkey stages are recognised at all.
Result<LoginOutcome, BrokerError> sign_in(std::string_view text, std::string_view word = "login", bool admin = true) {
  auto body = read_login_response(text);
  if (!body) return Err(BrokerError::other("decode " + std::string(word) + ": " + body.error()));
  return route_sign_in_answer(body.value(), word, admin);
}

TEST(SignInAnswer, GrantedBodies) {
  auto only_bearer = sign_in(R"({"bearer":"b1"})");
  ASSERT_TRUE(only_bearer) << only_bearer.error().text();
  // Comparing the whole outcome also pins the defaults: fields missing from the body must equal
  // those of a freshly made LoginOutcome.
  EXPECT_EQ(only_bearer.value(), (LoginOutcome{"b1"}));

  // A stage word that does not match byte for byte is ignored.
  auto upper = sign_in(R"({"bearer":"b2","stage":"TOTP-REQUIRED"})");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->bearer, "b2");

  // Exercises precedence and tolerance together. Two catalogues are present, one inside onboarding
  // and one at the top level, and an unknown nested key must be skipped without failing the strict
  // reader.
  auto full = sign_in(R"({"bearer":"b3","user_id":"u","roles":["r1","r2"],"onboarding_required":true,
    "required_actions":["password_change"],"onboarding":{"password_change_challenge":"pc",
    "recovery_setup_challenge":null,"catalogue":{"questions":[{"prompt":"P","id":"q1"},["q2","P2"]]}},
    "catalogue":{"questions":[["ignored","x"]]},"unknown":{"deep":[1,2,3]}})");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->user_id, "u");
  EXPECT_EQ(full->roles, (std::vector<std::string>{"r1", "r2"}));
  // The questions come from the onboarding catalogue; the top-level entry "ignored" must not
  // appear.
  EXPECT_EQ(full->questions, (std::vector<RecoveryQuestion>{{"q1", "P"}, {"q2", "P2"}}));
  EXPECT_EQ(full->password_change_challenge, "pc");
  // An explicit null reads like a missing challenge, not like an empty text.
  EXPECT_EQ(full->recovery_setup_challenge, std::nullopt);
  EXPECT_TRUE(full->onboarding_required);
  EXPECT_FALSE(full->workspace_blocking);

  // Null for the whole onboarding object counts as absent, although null for a list such as roles
  // is refused.
  auto null_onboarding = sign_in(R"({"bearer":"b4","onboarding":null})");
  ASSERT_TRUE(null_onboarding);
  EXPECT_TRUE(null_onboarding->questions.empty());

  // The fields in declared order, as an array.
  auto array_form = sign_in(R"(["b5","u5",["r"]])");
  // The array stops after three fields, so the remaining ones must fall back to their defaults.
  ASSERT_TRUE(array_form) << array_form.error().text();
  EXPECT_EQ(array_form->bearer, "b5");
  EXPECT_EQ(array_form->user_id, "u5");
}

TEST(SignInAnswer, StagesAndMissingBearer) {
  struct Case {
    const char* body;
    std::string_view word;
    bool admin;
    BrokerError expected;
  };
  // The stage is looked at before the bearer, so a bearer beside a known stage is dropped. A
  // missing challenge becomes an empty text, a missing catalogue an empty list and a missing
  // totp_enabled false. With the admin flag off a passkey stage is treated like an unknown word,
  // and the answer then fails for want of a bearer under the name of its own call.
  const Case cases[] = {
      {R"({"stage":"totp-required"})", "login", true, BrokerError::two_factor_required("")},
      {R"({"bearer":"dropped","stage":"totp-required","challenge":"c1"})", "login", true,
       BrokerError::two_factor_required("c1")},
      {R"({"bearer":"b","stage":"password-change-required","challenge":"c2","totp_enabled":true})", "login", true,
       BrokerError::password_change_required("c2", true)},
      {R"({"stage":"password-change-required"})", "change-password", false, BrokerError::password_change_required("", false)},
      {R"({"stage":"recovery-questions-required","challenge":"c3","catalogue":{"questions":[{"id":"a","prompt":"A"}]}})",
       "login", true, BrokerError::recovery_questions_required("c3", {{"a", "A"}})},
      {R"({"stage":"recovery-questions-required"})", "login", true, BrokerError::recovery_questions_required("", {})},
      {R"({"stage":"admin-passkey-required"})", "login", true,
       BrokerError::admin_passkey_required(default_admin_base_url(), false)},
      {R"({"stage":"admin-passkey-registration-required","bearer":"x"})", "login", true,
       BrokerError::admin_passkey_required(default_admin_base_url(), true)},
      {R"({"stage":"admin-passkey-required"})", "change-password", false,
       BrokerError::other("change-password OK but no bearer in response")},
      {R"({})", "login", true, BrokerError::other("login OK but no bearer in response")},
      {R"({"bearer":null,"stage":"something-new"})", "login", true, BrokerError::other("login OK but no bearer in response")},
  };
  for (const auto& c : cases) {
    auto r = sign_in(c.body, c.word, c.admin);
    ASSERT_FALSE(r) << c.body;
    // Whole errors are compared, so a wrong challenge, flag or question list fails the row even
    // when the kind is right.
    EXPECT_EQ(r.error(), c.expected) << c.body << " gave " << r.error().text();
  }
  // Pins the shape of the address alone, the https scheme and the closing slash, and leaves the
  // host open.
  EXPECT_EQ(default_admin_base_url().rfind("https://", 0), 0u);
  EXPECT_EQ(default_admin_base_url().back(), '/');
}

TEST(SignInAnswer, UndecodableBodies) {
  // Every body must be refused as a whole, even where the bearer itself is readable. They cover a
  // repeated key, null or a wrong type where a list, boolean or text is due, text after the
  // object, incomplete questions in both forms, a bare string, empty input and an object cut
  // before its closing brace.
  for (const char* body : {R"({"bearer":"a","bearer":"b"})", R"({"bearer":"a","roles":null})",
                           R"({"bearer":"a","onboarding_required":"yes"})", R"({"bearer":5})", R"({"bearer":"a"} x)",
                           R"({"bearer":"a","catalogue":{"questions":null}})",
                           R"({"bearer":"a","catalogue":{"questions":[{"id":"q"}]}})",
                           R"({"bearer":"a","catalogue":{"questions":[["only-id"]]}})", R"("text")", "", "{\"bearer\":\"a\""}) {
    auto r = read_login_response(body);
    EXPECT_FALSE(r) << body;
  }
  auto dup = read_login_response(R"({"bearer":"a","bearer":"b"})");
  ASSERT_FALSE(dup);
  // The message must name the repeated key, since it is what ends up in the error shown for the
  // call.
  EXPECT_NE(dup.error().find("duplicate field `bearer`"), std::string::npos) << dup.error();
  auto wrong = read_login_response(R"(true)");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("expected struct LoginResponseBody"), std::string::npos) << wrong.error();
}

// These are the stages that carry a challenge to continue with. As in a granted answer, an absent
// challenge reads as an empty text.
TEST(StagedError, OnlyTheThreeChallengeStages) {
  EXPECT_EQ(parse_staged_error(R"({"stage":"totp-required","challenge":"c"})"), BrokerError::two_factor_required("c"));
  EXPECT_EQ(parse_staged_error(R"({"stage":"password-change-required","totp_enabled":true})"),
            BrokerError::password_change_required("", true));
  EXPECT_EQ(parse_staged_error(R"({"stage":"recovery-questions-required","catalogue":{"questions":[["1","One"],["2","Two"],["3","Three"]]}})"),
            BrokerError::recovery_questions_required("", {{"1", "One"}, {"2", "Two"}, {"3", "Three"}}));
  // Anything else yields nothing instead of an error of its own, unreadable JSON and trailing text
  // included, which leaves the caller free to judge the answer by its status.
  for (const char* body : {R"({"stage":"admin-passkey-required"})", R"({"stage":null})", R"({})", "not json",
                           R"({"stage":"totp-required"} trailing)", R"({"stage":7})"}) {
    EXPECT_EQ(parse_staged_error(body), std::nullopt) << body;
  }
}

// The tolerant reading is a fallback: it runs when the strict one fails. That is why a body the
// strict reader accepts keeps its empty texts and outer spaces, while other bodies have theirs
// trimmed.
TEST(SessionAnswer, StrictThenTolerant) {
  struct Case {
    const char* body;
    SessionResponseBody expected;
  };
  // An expiry may be a whole number or its text, sign included, and anything else gives 0 or
  // passes to the next alias: " 5" is refused for its space, so expiresAt supplies 9. The number
  // 9223372036854775808 is one past the signed 64-bit range and gives 0, whereas the lowest value
  // still fits. A text of blanks counts as absent, and U+3000 is trimmed like a space.
  const Case cases[] = {
      // Strict: texts untouched, even empty ones.
      {R"({"session_id":"","capability":"","multiplex":""})", {"", "", {}, {}, {}, "", false, 0}},
      {R"({"session_id":" s ","capability":"c","endpointId":"e","operator_join_id":"j","operatorId":"o",
          "multiplex":"h:1","multiplex_tls":true,"expires_at":-1,"session":{"sid":"ignored"}})",
       {" s ", "c", "e", "j", "o", "h:1", true, -1}},
      {R"(["s","c",null,null,null,"m",true,7])", {"s", "c", {}, {}, {}, "m", true, 7}},
      // Tolerant: an enclosing session object, trimmed texts.
      {R"({"session":{"sid":"  inner  ","cap":"k","mux":"h:2"}})", {"inner", "k", {}, {}, {}, "h:2", false, 0}},
      // "session" that is not an object: the top level is the source.
      {R"({"session":"x","id":"top","token":"t","multiplex_public":"h:3","tls":true})", {"top", "t", {}, {}, {}, "h:3", true, 0}},
      // A string "true" fails the strict reading and is no boolean for the tolerant one.
      {R"({"session_id":"s","capability":"c","multiplex":"m","multiplex_tls":"true"})", {"s", "c", {}, {}, {}, "m", false, 0}},
      {R"({"session_id":"s","capability":"c","multiplex":"m","multiplex_tls":"x","tls":true})", {"s", "c", {}, {}, {}, "m", true, 0}},
      {R"({"session_id":5,"id":"from-id","capability":"c","multiplex":"m"})", {"from-id", "c", {}, {}, {}, "m", false, 0}},
      // A duplicate key fails the strict reading; the tolerant one takes the last.
      {R"({"session_id":"a","session_id":"b","capability":"c","multiplex":"m"})", {"b", "c", {}, {}, {}, "m", false, 0}},
      {R"({"sid":"s","cap":"c","mux":"m","expires_at":"1700000000"})", {"s", "c", {}, {}, {}, "m", false, 1700000000}},
      {R"({"sid":"s","cap":"c","mux":"m","expires_at":"+5"})", {"s", "c", {}, {}, {}, "m", false, 5}},
      {R"({"sid":"s","cap":"c","mux":"m","expires_at":" 5","expiresAt":9})", {"s", "c", {}, {}, {}, "m", false, 9}},
      {R"({"sid":"s","cap":"c","mux":"m","expires_at":"5.0"})", {"s", "c", {}, {}, {}, "m", false, 0}},
      {R"({"sid":"s","cap":"c","mux":"m","expires_at":1.5})", {"s", "c", {}, {}, {}, "m", false, 0}},
      {R"({"sid":"s","cap":"c","mux":"m","expires_at":"-"})", {"s", "c", {}, {}, {}, "m", false, 0}},
      {R"({"sid":"s","cap":"c","mux":"m","expires_at":9223372036854775808})", {"s", "c", {}, {}, {}, "m", false, 0}},
      {R"({"sid":"s","cap":"c","mux":"m","expires_at":"-9223372036854775808"})",
       {"s", "c", {}, {}, {}, "m", false, INT64_MIN}},
      {R"({"sid":"s","cap":"c","mux":"m","joinId":"  ","endpoint_id":" e\u3000"})", {"s", "c", "e", {}, {}, "m", false, 0}},
  };
  for (const auto& c : cases) {
    auto r = parse_session_response(c.body);
    ASSERT_TRUE(r) << c.body << ": " << r.error();
    EXPECT_EQ(r.value(), c.expected) << c.body;
  }
}

// Fields are checked in the order session_id, capability, multiplex, and the first one missing is
// named.
TEST(SessionAnswer, Errors) {
  struct Case {
    const char* body;
    const char* error;
  };
  // {"capability":"c"} lacks two fields and reports session_id, the earlier one. An empty
  // "session" object still becomes the source, so the good values beside it are not consulted. A
  // capability of blanks is trimmed to nothing and counts as missing. Valid JSON that is no
  // object, such as 42, reports a missing field and not a syntax error.
  for (auto c : {Case{"[]", "missing session_id"}, Case{R"({"session_id":"s","capability":"c"})", "missing multiplex"},
                 Case{R"({"capability":"c"})", "missing session_id"}, Case{R"({"sid":"s","cap":"  ","mux":"m"})", "missing capability"},
                 Case{R"({"session":{},"sid":"s","cap":"c","mux":"m"})", "missing session_id"},
                 Case{R"({})", "missing session_id"}, Case{"42", "missing session_id"}}) {
    auto r = parse_session_response(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  auto broken = parse_session_response(R"({"session_id":"s",)");
  ASSERT_FALSE(broken);
  // Text that does not parse at all gets its own prefix, which sets it apart from a readable
  // answer with fields missing.
  EXPECT_EQ(broken.error().rfind("invalid JSON: ", 0), 0u) << broken.error();
}

// Texts that become a header, a URL path, a host or an address to open: the longest
// allowed passes, one byte more fails the answer with a reader fault naming the bound (a
// 10 MB bearer used to be accepted and fail every later call in libcurl).
TEST(BrokerAnswerBounds, EveryTextThatBecomesAHeaderOrAPathIsBounded) {
  auto text = [](std::size_t n) { return std::string(n, 'k'); };
  using Reader = std::string (*)(const std::string&);
  // The three readers return different types, so each is reduced to its fault text, empty on
  // success. The lambdas capture nothing, which is what lets them convert to the plain function
  // pointer kept in the table.
  const Reader session = [](const std::string& body) {
    auto r = parse_session_response(body);
    return r ? std::string() : r.error();
  };
  const Reader login = [](const std::string& body) {
    auto r = read_login_response(body);
    return r ? std::string() : r.error();
  };
  const Reader version = [](const std::string& body) {
    auto r = read_recommended_version(body);
    return r ? std::string() : r.error();
  };
  // One row is one bounded field; the body and the fault are templates, filled in twice, for the
  // longest allowed text and for one byte more.
  struct Case {
    Reader read;
    const char* body;  // {t}: the bounded text
    std::size_t max;
    std::string fault;  // {n}: the text's length, {max}: the bound
  };
  // The strict fault gives the lengths without naming a field, so the tolerant wording below is
  // needed to tell the session fields apart.
  const std::string strict_fault = "invalid length {n}, expected a string of at most {max} bytes";
  auto tolerant_fault = [](std::string field) { return field + " too long: {n} bytes, at most {max}"; };
  // The tolerant fault uses one fixed name per field whatever alias the body used: endpointId is
  // reported as endpoint_id, operator_join_id as join_id and cap as capability. Tokens, ids and
  // URLs each have a bound of their own.
  const Case cases[] = {
      {login, R"({"bearer":{t}})", kMaxTokenBytes, strict_fault},
      // The session answer: a strict reading that fails on a bound falls to the tolerant
      // one, which names the field.
      {session, R"({"session_id":"s","multiplex":"m:1","capability":{t}})", kMaxTokenBytes, tolerant_fault("capability")},
      {session, R"({"capability":"c","multiplex":"m:1","session_id":{t}})", kMaxIdBytes, tolerant_fault("session_id")},
      {session, R"({"session_id":"s","capability":"c","multiplex":{t}})", kMaxIdBytes, tolerant_fault("multiplex")},
      {session, R"({"session_id":"s","capability":"c","multiplex":"m:1","endpointId":{t}})", kMaxIdBytes,
       tolerant_fault("endpoint_id")},
      {session, R"({"session_id":"s","capability":"c","multiplex":"m:1","operator_join_id":{t}})", kMaxIdBytes,
       tolerant_fault("join_id")},
      {session, R"({"session_id":"s","capability":"c","multiplex":"m:1","operator_id":{t}})", kMaxIdBytes,
       tolerant_fault("operator_id")},
      // The tolerant reading's own keys are bounded the same way.
      {session, R"({"session":{"sid":"s","mux":"m:1","cap":{t}}})", kMaxTokenBytes, tolerant_fault("capability")},
      {version, R"({"version":"2","download_url":{t}})", kMaxUrlBytes, strict_fault},
      {version, R"({"version":"2","targets_url":{t}})", kMaxUrlBytes, strict_fault},
  };
  // Replaces the first occurrence and works on its own copy, so the row's template stays intact.
  // The key must be present: otherwise find gives npos and replace throws.
  auto fill = [](std::string s, const std::string& key, const std::string& value) {
    return s.replace(s.find(key), key.size(), value);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The text itself is exactly at the bound; the quotes added around it are JSON syntax and do
    // not count.
    EXPECT_EQ(c.read(fill(c.body, "{t}", "\"" + text(c.max) + "\"")), "");
    // The bound is inclusive, so one byte more must fail. For the bearer that means 16385 bytes
    // reported against at most 16384.
    EXPECT_EQ(c.read(fill(c.body, "{t}", "\"" + text(c.max + 1) + "\"")),
              fill(fill(c.fault, "{n}", std::to_string(c.max + 1)), "{max}", std::to_string(c.max)));
  }
  // Ten megabytes, as a broker sent it.
  EXPECT_EQ(read_login_response("{\"bearer\":\"" + text(10u << 20) + "\"}").error(),
            "invalid length 10485760, expected a string of at most 16384 bytes");
}

TEST(RecommendedVersion, AliasesAndTheHint) {
  auto only_version = read_recommended_version(R"({"version":"1.1.0"})");
  ASSERT_TRUE(only_version);
  auto hint = update_hint_for(only_version.value());
  ASSERT_TRUE(hint);
  // With no URL in the answer the hint falls back to the built-in downloads page and has no
  // metadata address. The first field is the running version, 1.0.2.
  EXPECT_EQ(*hint, (UpdateHint{"1.0.2", "1.1.0", std::string(kBuiltinDownloadsPage), std::nullopt, false}));

  auto full = read_recommended_version(
      R"({"latest_version":"1.2","downloads_url":"","targets_url":"https://m/","extra":1})");
  ASSERT_TRUE(full);
  hint = update_hint_for(full.value());
  ASSERT_TRUE(hint);
  // An empty URL that is present is kept as it is; the fallback applies to an absent one.
  EXPECT_EQ(hint->download_page, "");
  EXPECT_EQ(hint->metadata_url, "https://m/");

  auto nulls = read_recommended_version(R"({"recommended_version":"2","release_url":null})");
  ASSERT_TRUE(nulls);
  // Null counts as absent, so the built-in page is used again, unlike the empty text above.
  EXPECT_EQ(update_hint_for(nulls.value())->download_page, kBuiltinDownloadsPage);

  // Aliases share one field, so two of them in a body are a duplicate even though the keys differ:
  // version with recommended_version, or download_url with release_url. The version itself is
  // required and must be a text.
  for (const char* body : {R"({"version":"1","recommended_version":"2"})", R"({"release_url":"x"})",
                           R"({"version":"1","download_url":"a","release_url":"b"})", R"({"version":1})"}) {
    EXPECT_FALSE(read_recommended_version(body)) << body;
  }
}

TEST(RecommendedVersion, ComparedAsNumbers) {
  struct Case {
    const char* recommended;
    bool hint;
  };
  for (auto c : {Case{"1.0.10", true}, Case{"1.0.2.0", false}, Case{"01.0.2", false}, Case{"1.0.2-beta3", true},
                 Case{"2", true}, Case{"0.9.9", false}, Case{"1.0.2", false}, Case{"release", false},
                 Case{"1.0.18446744073709551616", false}, Case{"v1.0.3", true}}) {
    EXPECT_EQ(update_hint_for(RecommendedVersionResponseBody{c.recommended}).has_value(), c.hint) << c.recommended;
  }
  // Letters and punctuation merely separate runs of digits, so the v and the rc vanish and the 3
  // becomes a component of its own.
  EXPECT_EQ(parse_version_components("v2.10-rc3"), (std::vector<std::uint64_t>{2, 10, 3}));
  // The largest unsigned 64-bit value still fits, which puts the limit exactly between this and
  // the overflowing row above.
  EXPECT_EQ(parse_version_components("18446744073709551615"), (std::vector<std::uint64_t>{UINT64_MAX}));
  EXPECT_EQ(parse_version_components("\u0661.2"), (std::vector<std::uint64_t>{2}));  // Arabic-Indic one is no digit
  // No digits gives nothing at all, not an empty list, which could otherwise be compared as if it
  // were a version.
  EXPECT_EQ(parse_version_components("release"), std::nullopt);
}

}  // namespace
}  // namespace qm::broker
