#pragma once
// The broker's error type and the texts that every broker call shares: the error's
// display text, the body excerpt quoted by status errors, the transport chain text, the
// base-URL normalising and the path-segment encoding.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::broker {

struct RecoveryQuestion {
  std::string id;
  std::string prompt;
  friend bool operator==(const RecoveryQuestion&, const RecoveryQuestion&) = default;
};

enum class BrokerErrorKind : std::uint8_t {
  InvalidCredentials,
  PasswordChangeRequired,
  RecoveryQuestionsRequired,
  TwoFactorRequired,
  AdminPasskeyRequired,
  PasswordResetUnavailable,
  Unreachable,
  Rejected,
  Other,
};

// One error of a broker call or sign-in step. The stage kinds (PasswordChangeRequired to
// AdminPasskeyRequired) carry what the next screen needs; Unreachable, Rejected and Other
// carry a detail. Unused fields stay empty.
struct BrokerError {
  BrokerErrorKind kind = BrokerErrorKind::Other;
  std::string detail;                       // Unreachable, Rejected, Other
  std::string challenge;                    // the three challenge stages
  bool totp_enabled = false;                // PasswordChangeRequired
  std::vector<RecoveryQuestion> questions;  // RecoveryQuestionsRequired
  std::string admin_console_url;            // AdminPasskeyRequired
  bool registration_required = false;       // AdminPasskeyRequired

  static BrokerError invalid_credentials() { return {BrokerErrorKind::InvalidCredentials}; }
  static BrokerError password_reset_unavailable() { return {BrokerErrorKind::PasswordResetUnavailable}; }
  static BrokerError unreachable(std::string d) { return {BrokerErrorKind::Unreachable, std::move(d)}; }
  static BrokerError rejected(std::string d) { return {BrokerErrorKind::Rejected, std::move(d)}; }
  static BrokerError other(std::string d) { return {BrokerErrorKind::Other, std::move(d)}; }
  static BrokerError two_factor_required(std::string challenge);
  static BrokerError password_change_required(std::string challenge, bool totp_enabled);
  static BrokerError recovery_questions_required(std::string challenge, std::vector<RecoveryQuestion> questions);
  static BrokerError admin_passkey_required(std::string console_url, bool registration_required);

  // The display text: "invalid credentials", "broker unreachable: {detail}", ...
  std::string text() const;

  friend bool operator==(const BrokerError&, const BrokerError&) = default;
};

// Limits of the body excerpts quoted in error texts.
inline constexpr std::size_t kStatusExcerptLimit = 200;
inline constexpr std::size_t kDecodeExcerptLimit = 240;
inline constexpr std::size_t kChainTextLimit = 400;

// The longest prefix of `body` of at most `limit` bytes that ends on a character boundary.
std::string_view body_excerpt(std::string_view body, std::size_t limit);

// "{word} http {status}: {excerpt}" as a Rejected error.
BrokerError status_error(std::string_view word, long status, std::string_view body);

// An error and its causes joined with " — ", cut to 400 bytes plus "…" when longer.
std::string error_chain_text(const std::vector<std::string>& chain);

// Every trailing "/" removed, nothing else changed.
std::string normalize_base_url(std::string_view url);

// Unreserved ASCII bytes kept, every other byte as %XX (upper-case hex).
std::string percent_encode_segment(std::string_view text);

}  // namespace qm::broker
