/*
 * Reads a diagnostics body into a typed message and checks what the types cannot express: ids that
 * must not be blank and lists that must not be too long. parse_diag_message comes first, and its
 * result goes to validate_diag_message, which returns the first broken rule as a
 * DiagValidationError for text() to put into words.
 */
#include "relay_wire/diag.hpp"

#include "relay_wire/text.hpp"

namespace qm::relay {

std::string DiagValidationError::text() const {
  switch (index()) {
    case 0: return "diagnostics message request_id is empty";
    case 1: return "diagnostics restart_service service_id is empty";
    case 2: return "diagnostics error code is empty";
    default: {
      const auto& e = std::get<diag_error::ListTooLarge>(*this);
      return "diagnostics list too large: " + std::to_string(e.length) + " > " + std::to_string(e.limit);
    }
  }
}

Result<QelDiagMessage, std::string> parse_diag_message(const json::Value& body) {
  // Must stand before the read and live until the error text is built, as it governs how strings
  // appear in that text.
  json::UnquotedStrings quiet;
  auto msg = json::read<QelDiagMessage>(body);
  if (!msg) return Err{msg.error().text()};
  return std::move(msg).value();
}

namespace {

struct Validate {
  Result<void, DiagValidationError> id(const std::string& request_id) const {
    if (is_blank(request_id)) return Err{DiagValidationError{diag_error::EmptyRequestId{}}};
    return {};
  }
  Result<void, DiagValidationError> operator()(const diag::Query& m) const { return id(m.request_id); }
  Result<void, DiagValidationError> operator()(const diag::Action& m) const {
    if (auto r = id(m.request_id); !r) return r;
    if (const auto* restart = std::get_if<diag_action::RestartService>(&m.action)) {
      if (is_blank(restart->service_id)) return Err{DiagValidationError{diag_error::EmptyServiceId{}}};
    }
    return {};
  }
  Result<void, DiagValidationError> operator()(const diag::Snapshot& m) const { return id(m.request_id); }
  Result<void, DiagValidationError> operator()(const diag::ProcessList& m) const {
    if (auto r = id(m.request_id); !r) return r;
    // The limit is inclusive: 4096 entries pass, and 4097 give "diagnostics list too large: 4097 >
    // 4096".
    if (m.processes.size() > kDiagMaxProcesses) {
      return Err{DiagValidationError{diag_error::ListTooLarge{m.processes.size(), kDiagMaxProcesses}}};
    }
    return {};
  }
  Result<void, DiagValidationError> operator()(const diag::ServiceList& m) const {
    if (auto r = id(m.request_id); !r) return r;
    if (m.services.size() > kDiagMaxServices) {
      return Err{DiagValidationError{diag_error::ListTooLarge{m.services.size(), kDiagMaxServices}}};
    }
    return {};
  }
  Result<void, DiagValidationError> operator()(const diag::ActionResult& m) const { return id(m.request_id); }
  Result<void, DiagValidationError> operator()(const diag::Error& m) const {
    // request_id is not demanded here, so code that matches answers to requests must allow for an
    // error without one.
    if (is_blank(m.code)) return Err{DiagValidationError{diag_error::EmptyErrorCode{}}};
    return {};
  }
};

}  // namespace

Result<void, DiagValidationError> validate_diag_message(const QelDiagMessage& msg) {
  return std::visit(Validate{}, static_cast<const QelDiagMessage::variant&>(msg));
}

}  // namespace qm::relay
