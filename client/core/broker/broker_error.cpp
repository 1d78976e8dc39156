/*
 * Builds the errors that broker calls return and the bounded texts they carry. Each stage factory
 * fills only the fields that belong to its kind, and text() later turns the kind and its detail
 * into one line to display. Text quoted from a response body or a transport chain is limited in
 * bytes but cut at a UTF-8 boundary, so the cut does not split a character. Nothing here keeps
 * state between calls.
 */
#include "client/core/broker/broker_error.hpp"

#include "client/core/base/error.hpp"
#include "client/core/base/utf8.hpp"

namespace qm::broker {

BrokerError BrokerError::two_factor_required(std::string challenge) {
  BrokerError e{BrokerErrorKind::TwoFactorRequired};
  e.challenge = std::move(challenge);
  return e;
}

BrokerError BrokerError::password_change_required(std::string challenge, bool totp_enabled) {
  BrokerError e{BrokerErrorKind::PasswordChangeRequired};
  e.challenge = std::move(challenge);
  e.totp_enabled = totp_enabled;
  return e;
}

BrokerError BrokerError::recovery_questions_required(std::string challenge, std::vector<RecoveryQuestion> questions) {
  BrokerError e{BrokerErrorKind::RecoveryQuestionsRequired};
  e.challenge = std::move(challenge);
  e.questions = std::move(questions);
  return e;
}

BrokerError BrokerError::admin_passkey_required(std::string console_url, bool registration_required) {
  BrokerError e{BrokerErrorKind::AdminPasskeyRequired};
  e.admin_console_url = std::move(console_url);
  e.registration_required = registration_required;
  return e;
}

// The challenge, the questions and the console URL stay out of the text; only Unreachable,
// Rejected and Other append their detail.
std::string BrokerError::text() const {
  switch (kind) {
    case BrokerErrorKind::InvalidCredentials: return "invalid credentials";
    case BrokerErrorKind::PasswordChangeRequired: return "password change required";
    case BrokerErrorKind::RecoveryQuestionsRequired: return "recovery questions required";
    case BrokerErrorKind::TwoFactorRequired: return "two-factor required";
    case BrokerErrorKind::AdminPasskeyRequired: return "privileged admin passkey required";
    case BrokerErrorKind::PasswordResetUnavailable: return "password reset is not available";
    case BrokerErrorKind::Unreachable: return "broker unreachable: " + detail;
    case BrokerErrorKind::Rejected: return "broker rejected request: " + detail;
    case BrokerErrorKind::Other: return "broker error: " + detail;
  }
  // Reached only when kind holds a value outside the enum; the switch has no default, so a
  // compiler can warn when a new kind is not handled.
  return "broker error: " + detail;
}

// The result points into `body` and must not outlive it. With a limit of 200 and a three-byte
// character starting at offset 199, it is 199 bytes long.
std::string_view body_excerpt(std::string_view body, std::size_t limit) {
  return body.substr(0, utf8::boundary_at_or_below(body, limit));
}

// For "login", 500 and "oops" the detail is "login http 500: oops", before which text() puts
// "broker rejected request: ".
BrokerError status_error(std::string_view word, long status, std::string_view body) {
  std::string d(word);
  d += " http ";
  d += std::to_string(status);
  d += ": ";
  d += body_excerpt(body, kStatusExcerptLimit);
  return BrokerError::rejected(std::move(d));
}

std::string error_chain_text(const std::vector<std::string>& chain) {
  std::string joined = join_chain(chain);
  if (joined.size() <= kChainTextLimit) return joined;
  // The limit applies before the ellipsis is added, so the result can be three bytes longer than
  // kChainTextLimit in UTF-8.
  joined.resize(utf8::boundary_at_or_below(joined, kChainTextLimit));
  joined += "\u2026";
  return joined;
}

std::string normalize_base_url(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// Must be applied once only: "a/b" becomes "a%2Fb", and encoding that again would give "a%252Fb".
std::string percent_encode_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, bytes above 0x7F are negative and would index kHex out of range after
    // the shift.
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace qm::broker
