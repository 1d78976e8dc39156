/*
 * Builds the display text of a relay route error. RelayRouteError::text() hands the variant to
 * std::visit, which calls the Display overload for the alternative held, and that overload joins
 * fixed wording with the alternative's own fields. A direction mismatch also goes through
 * stream_direction_name for its two enum values. Nothing here keeps state, so equal errors give
 * equal texts.
 */
#include "relay_wire/route_error.hpp"

namespace qm::relay {

const char* stream_direction_name(StreamDirection d) {
  switch (d) {
    case StreamDirection::EndpointToOperator: return "EndpointToOperator";
    case StreamDirection::OperatorToEndpoint: return "OperatorToEndpoint";
    case StreamDirection::Bidirectional: return "Bidirectional";
  }
  // An enum with a fixed underlying type can hold a value outside its enumerators, such as 7 cast
  // from a byte. That matches no case and gets the name of the first direction.
  return "EndpointToOperator";
}

namespace {

// std::visit needs a callable overload with the same return type for each alternative, so a new
// alternative in RelayRouteError won't compile until it has one here.
struct Display {
  std::string operator()(const route::EmptyField& e) const { return e.label + " must not be empty"; }
  std::string operator()(const route::EndpointNotRegistered& e) const { return "endpoint is not registered: " + e.endpoint; }
  std::string operator()(const route::JoinNotPending& e) const { return "operator join is not pending: " + e.join; }
  std::string operator()(const route::JoinAlreadyExists& e) const { return "operator join already exists: " + e.join; }
  std::string operator()(const route::JoinAlreadyActive& e) const { return "operator join is already active: " + e.join; }
  std::string operator()(const route::WrongEndpointForJoin& e) const {
    return "wrong endpoint for join " + e.join + ": expected " + e.expected + ", got " + e.actual;
  }
  std::string operator()(const route::WrongSessionForEndpoint& e) const {
    return "wrong session for endpoint " + e.endpoint + ": expected " + e.expected + ", got " + e.actual;
  }
  std::string operator()(const route::InvalidRoutePath& e) const { return "invalid Qel relay route path: " + e.path; }
  std::string operator()(const route::MissingToken&) const { return "missing Qel relay token query parameter"; }
  std::string operator()(const route::GrantRejected&) const { return "Qel relay grant was rejected"; }
  std::string operator()(const route::GrantExpired&) const { return "Qel relay grant has expired"; }
  std::string operator()(const route::GrantDenied& e) const { return "Qel relay grant was denied: " + e.reason; }
  std::string operator()(const route::GrantVerificationFailed& e) const {
    return "broker grant verification failed: " + e.detail;
  }
  std::string operator()(const route::GrantRouteMismatch&) const {
    return "verified grant endpoint/session does not match route";
  }
  std::string operator()(const route::GrantOperatorMismatch&) const {
    return "verified grant operator does not match pending join";
  }
  std::string operator()(const route::StreamBindingMismatch& e) const {
    return "Qel endpoint stream binding mismatch for " + e.stream;
  }
  std::string operator()(const route::StreamClosed& e) const { return "Qel endpoint stream is closed: " + e.detail; }
  std::string operator()(const route::StreamDirectionMismatch& e) const {
    // The first literal is wrapped in std::string because stream_direction_name returns a const
    // char*, and + can't join two C strings.
    return std::string("Qel endpoint stream direction mismatch: expected ") + stream_direction_name(e.expected) +
           ", got " + stream_direction_name(e.actual);
  }
  std::string operator()(const route::InvalidWireMessage& e) const { return "invalid Qel relay wire message: " + e.detail; }
  std::string operator()(const route::WireMessageTooLarge& e) const {
    // An actual of 70000 with a limit of 65536 ends in "too large: 70000 bytes exceeds 65536
    // bytes".
    return "Qel relay wire message is too large: " + std::to_string(e.actual) + " bytes exceeds " +
           std::to_string(e.limit) + " bytes";
  }
  std::string operator()(const route::CollaborationDisabled&) const { return "collaboration not enabled for this grant"; }
  std::string operator()(const route::TooManyOperators& e) const {
    return "session already has " + std::to_string(e.count) + " operators";
  }
};

}  // namespace

std::string RelayRouteError::text() const {
  // The cast binds a reference to the std::variant base, so nothing is copied and std::visit works
  // on the variant itself, not on the derived type.
  return std::visit(Display{}, static_cast<const variant&>(*this));
}

}  // namespace qm::relay
