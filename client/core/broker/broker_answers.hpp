#pragma once
// The broker's answer bodies and how they are read: the sign-in answers (strict, by field
// name), the session answer (strict, then tolerant of other key names and an enclosing
// "session" object) and the recommended-version answer (tolerant aliases). Pure functions
// over text, so every reader is fuzzed and tested by tables.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/json/json_value.hpp"
#include "client/core/base/result.hpp"
#include "client/core/broker/broker_error.hpp"

namespace qm::broker {

// Broker texts that become a request header (the bearer, the capability), part of a URL
// path, a host name or an address to open are bounded when the answer is read: a longer
// one fails the answer with the reader's other faults ("invalid length {n}, expected a
// string of at most {max} bytes"; the tolerant session reading: "{field} too long: {n}
// bytes, at most {max}"). Unbounded, a 10 MB bearer was accepted and every later call
// failed as an unreachable broker (libcurl cannot build such a request).
inline constexpr std::size_t kMaxTokenBytes = 16 * 1024;  // bearer, capability
inline constexpr std::size_t kMaxIdBytes = 1024;          // ids and the multiplex address
inline constexpr std::size_t kMaxUrlBytes = 8 * 1024;     // release and metadata pages

struct RecoveryCatalogueBody {
  std::vector<RecoveryQuestion> questions;
  friend bool operator==(const RecoveryCatalogueBody&, const RecoveryCatalogueBody&) = default;
};

struct LoginOnboardingBody {
  std::optional<std::string> password_change_challenge;
  std::optional<std::string> recovery_setup_challenge;
  std::optional<RecoveryCatalogueBody> catalogue;
  friend bool operator==(const LoginOnboardingBody&, const LoginOnboardingBody&) = default;
};

struct LoginResponseBody {
  std::optional<std::string> bearer;
  std::optional<std::string> user_id;
  std::vector<std::string> roles;
  bool onboarding_required = false;
  bool workspace_blocking = false;
  std::vector<std::string> required_actions;
  std::optional<LoginOnboardingBody> onboarding;
  std::optional<std::string> stage;
  std::optional<std::string> challenge;
  bool totp_enabled = false;
  std::optional<RecoveryCatalogueBody> catalogue;
  friend bool operator==(const LoginResponseBody&, const LoginResponseBody&) = default;
};

struct StagedErrorBody {
  std::optional<std::string> stage;
  std::optional<std::string> challenge;
  bool totp_enabled = false;
  std::optional<RecoveryCatalogueBody> catalogue;
  friend bool operator==(const StagedErrorBody&, const StagedErrorBody&) = default;
};

// What a granted sign-in step yields.
struct LoginOutcome {
  std::string bearer;
  std::string user_id;
  std::vector<std::string> roles;
  std::vector<std::string> required_actions;
  std::vector<RecoveryQuestion> questions;
  std::optional<std::string> password_change_challenge;
  std::optional<std::string> recovery_setup_challenge;
  bool onboarding_required = false;
  bool workspace_blocking = false;
  friend bool operator==(const LoginOutcome&, const LoginOutcome&) = default;
};

struct SessionResponseBody {
  std::string session_id;
  std::string capability;
  std::optional<std::string> endpoint_id;
  std::optional<std::string> join_id;
  std::optional<std::string> operator_id;
  std::string multiplex;
  bool multiplex_tls = false;
  std::int64_t expires_at = 0;
  friend bool operator==(const SessionResponseBody&, const SessionResponseBody&) = default;
};

struct RecommendedVersionResponseBody {
  std::string recommended_version;
  std::optional<std::string> release_url;
  std::optional<std::string> metadata_url;
  friend bool operator==(const RecommendedVersionResponseBody&, const RecommendedVersionResponseBody&) = default;
};

// Readers: the error is the JSON reader's text.
Result<LoginResponseBody, std::string> read_login_response(std::string_view text);
Result<StagedErrorBody, std::string> read_staged_error(std::string_view text);
Result<RecoveryCatalogueBody, std::string> read_recovery_catalogue(std::string_view text);
Result<RecommendedVersionResponseBody, std::string> read_recommended_version(std::string_view text);

// The session answer, strict then tolerant. Errors: "invalid JSON: {}",
// "missing session_id", "missing capability", "missing multiplex".
Result<SessionResponseBody, std::string> parse_session_response(std::string_view text);

// The first key of `keys` whose value is a string that is not blank, trimmed.
std::optional<std::string> json_string_field(const json::Value& v, std::span<const std::string_view> keys);

// Sign-in routing.
enum class AdminStage : std::uint8_t { RegistrationRequired, PasskeyRequired, NotAdmin };
AdminStage admin_passkey_stage(std::string_view stage);
std::string default_admin_base_url();

Result<LoginOutcome, BrokerError> login_outcome(const LoginResponseBody& body, std::string_view word);
Result<LoginOutcome, BrokerError> route_sign_in_answer(const LoginResponseBody& body, std::string_view word,
                                                       bool admin_words);
// A stage variant for a 428 body that names one of the three challenge stages; else nothing.
std::optional<BrokerError> parse_staged_error(std::string_view text);

}  // namespace qm::broker
