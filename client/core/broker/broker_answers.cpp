/*
 * Turns the text of broker answers into typed bodies, and turns sign-in bodies into either a
 * LoginOutcome or a BrokerError that names the next step. The json_record tables drive the strict
 * readers; a session answer gets a second, hand-written reading when the strict one fails. Sign-in
 * data goes from read_login_response to route_sign_in_answer, which looks at the stage first and
 * falls back to login_outcome. A 428 body goes through parse_staged_error, which knows the same
 * three challenge stages. The functions share no state, so they depend on their arguments alone.
 */
#include "client/core/broker/broker_answers.hpp"

#include "client/core/json/json_record.hpp"
#include "client/core/base/utf8.hpp"

namespace qm::broker {

namespace {

// A string of at most Max bytes; a longer one is refused before it is copied.
template <std::size_t Max>
bool read_bounded(const json::Value& v, std::string& out, std::string& fault) {
  // Other kinds than strings skip the length test and are left to the codec to judge. The limit is
  // inclusive: with Max 1024, a string of 1024 bytes passes and one of 1025 is refused.
  if (v.is_string() && v.as_string().size() > Max) {
    fault = json::invalid_length(v.as_string().size(), "a string of at most " + std::to_string(Max) + " bytes");
    return false;
  }
  return json::Codec<std::string>::read(v, out, fault);
}

// The optional form of read_bounded: null clears the value and counts as success, so an explicit
// null is no fault.
template <std::size_t Max>
bool read_bounded_optional(const json::Value& v, std::optional<std::string>& out, std::string& fault) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  // Read into a local first, so that a refused string leaves out as it was.
  std::string s;
  if (!read_bounded<Max>(v, s, fault)) return false;
  out = std::move(s);
  return true;
}

}  // namespace

// Tables of the bodies the broker sends. Found by argument-dependent lookup.
constexpr auto json_record(json::For<RecoveryQuestion>) {
  // The tables stand in qm::broker itself, not in the unnamed namespace above: argument-dependent
  // lookup ignores the using-directive that an unnamed namespace implies and would not find them
  // there.
  return json::record<RecoveryQuestion>("RecoveryQuestion", json::field<&RecoveryQuestion::id>("id"),
                                        json::field<&RecoveryQuestion::prompt>("prompt"));
}

constexpr auto json_record(json::For<RecoveryCatalogueBody>) {
  return json::record<RecoveryCatalogueBody>("RecoveryCatalogueBody",
                                             json::field<&RecoveryCatalogueBody::questions>("questions").or_default());
}

constexpr auto json_record(json::For<LoginOnboardingBody>) {
  using B = LoginOnboardingBody;
  return json::record<B>("LoginOnboardingBody", json::field<&B::password_change_challenge>("password_change_challenge"),
                         json::field<&B::recovery_setup_challenge>("recovery_setup_challenge"),
                         json::field<&B::catalogue>("catalogue"));
}

// The bearer is the one string here with a length bound; the others go through the default codec.
constexpr auto json_record(json::For<LoginResponseBody>) {
  using B = LoginResponseBody;
  return json::record<B>(
      "LoginResponseBody", json::field<&B::bearer>("bearer").with<read_bounded_optional<kMaxTokenBytes>>(),
      json::field<&B::user_id>("user_id"),
      json::field<&B::roles>("roles").or_default(), json::field<&B::onboarding_required>("onboarding_required").or_default(),
      json::field<&B::workspace_blocking>("workspace_blocking").or_default(),
      json::field<&B::required_actions>("required_actions").or_default(), json::field<&B::onboarding>("onboarding"),
      json::field<&B::stage>("stage"), json::field<&B::challenge>("challenge"),
      json::field<&B::totp_enabled>("totp_enabled").or_default(), json::field<&B::catalogue>("catalogue"));
}

// These four fields have the same names and types as in LoginResponseBody, so a stage reads alike
// in a 2xx and a 428 answer. Change both tables together.
constexpr auto json_record(json::For<StagedErrorBody>) {
  using B = StagedErrorBody;
  return json::record<B>("StagedErrorBody", json::field<&B::stage>("stage"), json::field<&B::challenge>("challenge"),
                         json::field<&B::totp_enabled>("totp_enabled").or_default(),
                         json::field<&B::catalogue>("catalogue"));
}

// Knows fewer key names than parse_session_tolerant: a capability sent as "cap" or a multiplex
// sent as "mux" gets through by the tolerant reading alone. A key renamed or added here usually
// needs the same change there.
constexpr auto json_record(json::For<SessionResponseBody>) {
  using B = SessionResponseBody;
  return json::record<B>(
      "SessionResponseBody", json::field<&B::session_id>("session_id").with<read_bounded<kMaxIdBytes>>(),
      json::field<&B::capability>("capability").with<read_bounded<kMaxTokenBytes>>(),
      json::field<&B::endpoint_id>("endpoint_id").alias("endpointId").with<read_bounded_optional<kMaxIdBytes>>(),
      json::field<&B::join_id>("join_id")
          .alias("joinId")
          .alias("operator_join_id")
          .with<read_bounded_optional<kMaxIdBytes>>(),
      json::field<&B::operator_id>("operator_id").alias("operatorId").with<read_bounded_optional<kMaxIdBytes>>(),
      json::field<&B::multiplex>("multiplex").with<read_bounded<kMaxIdBytes>>(),
                         json::field<&B::multiplex_tls>("multiplex_tls").or_default(),
                         json::field<&B::expires_at>("expires_at").or_default());
}

constexpr auto json_record(json::For<RecommendedVersionResponseBody>) {
  using B = RecommendedVersionResponseBody;
  return json::record<B>("RecommendedVersionResponseBody",
                         json::field<&B::recommended_version>("recommended_version").alias("version").alias("latest_version"),
                         json::field<&B::release_url>("release_url")
                             .alias("manual_update_url")
                             .alias("download_url")
                             .alias("downloads_url")
                             .with<read_bounded_optional<kMaxUrlBytes>>(),
                         json::field<&B::metadata_url>("metadata_url")
                             .alias("targets_url")
                             .with<read_bounded_optional<kMaxUrlBytes>>());
}

namespace {

// Flattens the reader's error to its text, so that callers get a plain string as the reason.
template <typename T>
Result<T, std::string> read_body(std::string_view text) {
  auto r = json::read_text<T>(text);
  if (!r) return Err(r.error().text());
  return std::move(r).value();
}

// Reads an optional sign and then decimal digits to the end; spaces, fractions or a lone sign are
// refused. out is written on success alone. For "-42" v goes 0, -4, -42.
bool usable_expiry_text(std::string_view s, std::int64_t& out) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return false;
  // Accumulate towards the sign so that INT64_MIN fits.
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    const int d = s[i] - '0';
    if (negative) {
      // Tests before multiplying, because signed overflow is undefined. The division rounds
      // towards zero: with v at -922337203685477580 a digit 8 still fits and gives INT64_MIN,
      // while 9 moves the limit to -922337203685477579 and is refused.
      if (v < (INT64_MIN + d) / 10) return false;
      v = v * 10 - d;
    } else {
      // The mirror test for positive values: with v at 922337203685477580 a digit 7 gives
      // INT64_MAX and 8 is refused.
      if (v > (INT64_MAX - d) / 10) return false;
      v = v * 10 + d;
    }
  }
  out = v;
  return true;
}

// Accepts an integer, or a string holding one, that fits in 64 signed bits. Other kinds, fractions
// included, are unusable, which the caller treats as a key to pass over and not as a fault.
bool usable_expiry(const json::Value& v, std::int64_t& out) {
  if (v.kind() == json::Kind::PosInt) {
    // An unsigned value above INT64_MAX would turn negative in the cast below.
    if (v.as_uint() > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(v.as_uint());
    return true;
  }
  if (v.kind() == json::Kind::NegInt) {
    out = v.as_negint();
    return true;
  }
  if (v.is_string()) return usable_expiry_text(v.as_string(), out);
  return false;
}

// The span points into the initializer list's array, which lives until the caller's full
// expression ends, so the braces can be written straight into the call.
std::optional<std::string> string_field(const json::Value& v, std::initializer_list<std::string_view> keys) {
  return json_string_field(v, std::span<const std::string_view>(keys.begin(), keys.size()));
}

// The tolerant reading's texts, bounded as the strict reading's are: "{field} too long: ...".
bool bounded(const std::optional<std::string>& s, std::string_view field, std::size_t max, std::string& fault) {
  // An absent string passes, because missing required fields have been reported before this is
  // asked.
  if (!s || s->size() <= max) return true;
  fault = std::string(field) + " too long: " + std::to_string(s->size()) + " bytes, at most " + std::to_string(max);
  return false;
}

// Looks fields up by hand under several key names. Missing fields are reported in the order
// session_id, capability, multiplex, and before any length fault, so an answer with several faults
// yields one predictable text.
Result<SessionResponseBody, std::string> parse_session_tolerant(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return Err("invalid JSON: " + doc.error().text());
  json::Value source = doc->root();
  // An object under "session" replaces the root for all lookups below, so keys beside it, such as
  // an outer expires_at, are no longer seen. A "session" of another kind is ignored and the root
  // is searched.
  if (const json::Value* inner = source.find("session"); inner != nullptr && inner->is_object()) source = *inner;

  SessionResponseBody b;
  // The order of the keys is their priority: the generic "id" is used when none of the more
  // specific names holds a usable string.
  auto id = string_field(source, {"session_id", "sessionId", "sid", "id"});
  if (!id) return Err(std::string("missing session_id"));
  auto cap = string_field(source, {"capability", "cap", "capabilityToken", "capability_token", "token", "accessToken",
                                   "access_token"});
  if (!cap) return Err(std::string("missing capability"));
  auto mux = string_field(source, {"multiplex", "multiplex_public", "mux"});
  if (!mux) return Err(std::string("missing multiplex"));
  b.endpoint_id = string_field(source, {"endpoint_id", "endpointId"});
  b.join_id = string_field(source, {"join_id", "joinId", "operator_join_id"});
  b.operator_id = string_field(source, {"operator_id", "operatorId"});
  std::string fault;
  // Lengths are taken after trimming, unlike in the strict reading: an id of 1020 characters
  // padded with 10 spaces fails there at 1030 bytes and passes here. The first field over its
  // limit gives the fault text.
  if (!bounded(id, "session_id", kMaxIdBytes, fault) || !bounded(cap, "capability", kMaxTokenBytes, fault) ||
      !bounded(mux, "multiplex", kMaxIdBytes, fault) || !bounded(b.endpoint_id, "endpoint_id", kMaxIdBytes, fault) ||
      !bounded(b.join_id, "join_id", kMaxIdBytes, fault) || !bounded(b.operator_id, "operator_id", kMaxIdBytes, fault)) {
    return Err(std::move(fault));
  }
  b.session_id = std::move(*id);
  b.capability = std::move(*cap);
  b.multiplex = std::move(*mux);
  // A multiplex_tls that is not a boolean counts as absent, and "tls" is tried next; with neither,
  // the default false stands.
  if (const json::Value* t = source.find("multiplex_tls"); t != nullptr && t->is_bool()) {
    b.multiplex_tls = t->as_bool();
  } else if (const json::Value* t2 = source.find("tls"); t2 != nullptr && t2->is_bool()) {
    b.multiplex_tls = t2->as_bool();
  }
  // The first usable expiry wins. An expires_at of "soon" is passed over for expiresAt, and with
  // no usable value the expiry stays 0 and the session is still accepted.
  for (std::string_view key : {std::string_view("expires_at"), std::string_view("expiresAt")}) {
    const json::Value* e = source.find(key);
    std::int64_t value = 0;
    if (e != nullptr && usable_expiry(*e, value)) {
      b.expires_at = value;
      break;
    }
  }
  return b;
}

std::vector<RecoveryQuestion> questions_of(const std::optional<RecoveryCatalogueBody>& c) {
  return c ? c->questions : std::vector<RecoveryQuestion>{};
}

}  // namespace

Result<LoginResponseBody, std::string> read_login_response(std::string_view text) {
  return read_body<LoginResponseBody>(text);
}
Result<StagedErrorBody, std::string> read_staged_error(std::string_view text) { return read_body<StagedErrorBody>(text); }
Result<RecoveryCatalogueBody, std::string> read_recovery_catalogue(std::string_view text) {
  return read_body<RecoveryCatalogueBody>(text);
}
Result<RecommendedVersionResponseBody, std::string> read_recommended_version(std::string_view text) {
  return read_body<RecommendedVersionResponseBody>(text);
}

// A fault in the strict reading, even an over-long id, leads to a second reading from the text;
// the bounds are checked again there, so falling back does not lift them.
Result<SessionResponseBody, std::string> parse_session_response(std::string_view text) {
  // The strict reading's own fault is never shown: only the tolerant one reports.
  if (auto strict = json::read_text<SessionResponseBody>(text)) return std::move(strict).value();
  return parse_session_tolerant(text);
}

// A blank string does not end the search: for the keys "sid" and "id", {"sid": " ", "id": " a7 "}
// gives "a7". Numbers are not converted, so an id sent as a number counts as absent.
std::optional<std::string> json_string_field(const json::Value& v, std::span<const std::string_view> keys) {
  if (!v.is_object() || v.size() == 0) return std::nullopt;
  for (std::string_view key : keys) {
    const json::Value* f = v.find(key);
    if (f == nullptr || !f->is_string()) continue;
    std::string_view t = utf8::trim(f->as_string());
    if (t.empty()) continue;
    return std::string(t);
  }
  return std::nullopt;
}

// The comparison is exact, case included; any other text is NotAdmin, which route_sign_in_answer
// treats like an unknown stage.
AdminStage admin_passkey_stage(std::string_view stage) {
  if (stage == "admin-passkey-registration-required") return AdminStage::RegistrationRequired;
  if (stage == "admin-passkey-required") return AdminStage::PasskeyRequired;
  return AdminStage::NotAdmin;
}

std::string default_admin_base_url() { return "https://admin.quillmarsh.example/"; }

// word names the step in the error, as in "login OK but no bearer in response". The bearer is the
// one field that must be present; a missing user_id becomes an empty string.
Result<LoginOutcome, BrokerError> login_outcome(const LoginResponseBody& body, std::string_view word) {
  if (!body.bearer) return Err(BrokerError::other(std::string(word) + " OK but no bearer in response"));
  LoginOutcome o;
  o.bearer = *body.bearer;
  o.user_id = body.user_id.value_or("");
  o.roles = body.roles;
  o.required_actions = body.required_actions;
  // The questions come from the catalogue inside onboarding. The top-level catalogue belongs to a
  // staged answer and is not looked at here.
  if (body.onboarding) {
    o.questions = questions_of(body.onboarding->catalogue);
    o.password_change_challenge = body.onboarding->password_change_challenge;
    o.recovery_setup_challenge = body.onboarding->recovery_setup_challenge;
  }
  o.onboarding_required = body.onboarding_required;
  o.workspace_blocking = body.workspace_blocking;
  return o;
}

// The stage is judged before the bearer, so an answer with a known stage is an error even if it
// carries a bearer. An unknown stage is not an error in itself: it goes on to login_outcome and
// succeeds if there is a bearer. With admin_words false, the two admin stages count as unknown
// too.
Result<LoginOutcome, BrokerError> route_sign_in_answer(const LoginResponseBody& body, std::string_view word,
                                                       bool admin_words) {
  if (!body.stage) return login_outcome(body, word);
  const std::string& stage = *body.stage;
  // A stage without a challenge is still reported, with an empty challenge.
  const std::string challenge = body.challenge.value_or("");
  if (stage == "totp-required") return Err(BrokerError::two_factor_required(challenge));
  if (stage == "password-change-required") return Err(BrokerError::password_change_required(challenge, body.totp_enabled));
  if (stage == "recovery-questions-required") {
    return Err(BrokerError::recovery_questions_required(challenge, questions_of(body.catalogue)));
  }
  if (admin_words) {
    switch (admin_passkey_stage(stage)) {
      case AdminStage::RegistrationRequired: return Err(BrokerError::admin_passkey_required(default_admin_base_url(), true));
      case AdminStage::PasskeyRequired: return Err(BrokerError::admin_passkey_required(default_admin_base_url(), false));
      case AdminStage::NotAdmin: break;
    }
  }
  return login_outcome(body, word);
}

// Gives nothing for an unreadable body, a missing stage or an unknown one, admin stages included,
// so that the caller can report the plain status instead.
std::optional<BrokerError> parse_staged_error(std::string_view text) {
  auto body = read_staged_error(text);
  if (!body || !body->stage) return std::nullopt;
  const std::string& stage = *body->stage;
  const std::string challenge = body->challenge.value_or("");
  if (stage == "totp-required") return BrokerError::two_factor_required(challenge);
  if (stage == "password-change-required") return BrokerError::password_change_required(challenge, body->totp_enabled);
  if (stage == "recovery-questions-required") {
    return BrokerError::recovery_questions_required(challenge, questions_of(body->catalogue));
  }
  return std::nullopt;
}

}  // namespace qm::broker
