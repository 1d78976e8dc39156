/*
 * Models each way a relay route can fail as a small struct holding just the values its message
 * needs, and joins the structs in one variant type. A function returns one of the structs, which
 * converts to RelayRouteError; the receiver inspects the alternative or calls text(). Each struct
 * defines equality, so whole errors can be compared: two are equal when they hold the same
 * alternative with equal fields.
 */
#pragma once
// The relay's error type. Its texts are fixed: peers and logs compare them. This client
// produces EmptyField, InvalidWireMessage and WireMessageTooLarge; the other variants
// describe route, join, grant and stream checks made by the relay itself.

#include <cstdint>
#include <string>
#include <variant>

namespace qm::relay {

enum class StreamDirection : std::uint8_t { EndpointToOperator, OperatorToEndpoint, Bidirectional };

// The result points to a string literal, so it is never null, stays valid for the whole run and
// must not be freed.
const char* stream_direction_name(StreamDirection d);

namespace route {
struct EmptyField {
  // Opens the sentence in the text, so it should be the bare name of the field.
  std::string label;
  friend bool operator==(const EmptyField&, const EmptyField&) = default;
};
struct EndpointNotRegistered {
  std::string endpoint;
  friend bool operator==(const EndpointNotRegistered&, const EndpointNotRegistered&) = default;
};
struct JoinNotPending {
  std::string join;
  friend bool operator==(const JoinNotPending&, const JoinNotPending&) = default;
};
struct JoinAlreadyExists {
  std::string join;
  friend bool operator==(const JoinAlreadyExists&, const JoinAlreadyExists&) = default;
};
struct JoinAlreadyActive {
  std::string join;
  friend bool operator==(const JoinAlreadyActive&, const JoinAlreadyActive&) = default;
};
struct WrongEndpointForJoin {
  // All three are strings and aggregate initialization goes by position, so a swapped expected and
  // actual still compiles and only shows up as a wrong text.
  std::string join, expected, actual;
  friend bool operator==(const WrongEndpointForJoin&, const WrongEndpointForJoin&) = default;
};
struct WrongSessionForEndpoint {
  // Order matters here too: {"e1", "s1", "s2"} reads "wrong session for endpoint e1: expected s1,
  // got s2".
  std::string endpoint, expected, actual;
  friend bool operator==(const WrongSessionForEndpoint&, const WrongSessionForEndpoint&) = default;
};
struct InvalidRoutePath {
  std::string path;
  friend bool operator==(const InvalidRoutePath&, const InvalidRoutePath&) = default;
};
// With no fields, any two values are equal and the text is a constant.
struct MissingToken {
  friend bool operator==(const MissingToken&, const MissingToken&) = default;
};
struct GrantRejected {
  friend bool operator==(const GrantRejected&, const GrantRejected&) = default;
};
struct GrantExpired {
  friend bool operator==(const GrantExpired&, const GrantExpired&) = default;
};
struct GrantDenied {
  // Appended unchanged after "denied: ", so an empty reason leaves the text ending in the colon
  // and space.
  std::string reason;
  friend bool operator==(const GrantDenied&, const GrantDenied&) = default;
};
struct GrantVerificationFailed {
  std::string detail;
  friend bool operator==(const GrantVerificationFailed&, const GrantVerificationFailed&) = default;
};
struct GrantRouteMismatch {
  friend bool operator==(const GrantRouteMismatch&, const GrantRouteMismatch&) = default;
};
struct GrantOperatorMismatch {
  friend bool operator==(const GrantOperatorMismatch&, const GrantOperatorMismatch&) = default;
};
struct StreamBindingMismatch {
  std::string stream;
  friend bool operator==(const StreamBindingMismatch&, const StreamBindingMismatch&) = default;
};
struct StreamClosed {
  std::string detail;
  friend bool operator==(const StreamClosed&, const StreamClosed&) = default;
};
struct StreamDirectionMismatch {
  // Both sides start out as the same direction, so code reporting a mismatch has to set the two of
  // them.
  StreamDirection expected = StreamDirection::EndpointToOperator;
  StreamDirection actual = StreamDirection::EndpointToOperator;
  friend bool operator==(const StreamDirectionMismatch&, const StreamDirectionMismatch&) = default;
};
struct InvalidWireMessage {
  std::string detail;
  friend bool operator==(const InvalidWireMessage&, const InvalidWireMessage&) = default;
};
struct WireMessageTooLarge {
  // The size found comes before the limit in positional initialization, as in {70000, 65536}.
  std::uint64_t actual = 0;
  std::uint64_t limit = 0;
  friend bool operator==(const WireMessageTooLarge&, const WireMessageTooLarge&) = default;
};
struct CollaborationDisabled {
  friend bool operator==(const CollaborationDisabled&, const CollaborationDisabled&) = default;
};
struct TooManyOperators {
  std::uint64_t count = 0;
  friend bool operator==(const TooManyOperators&, const TooManyOperators&) = default;
};
}  // namespace route

// The first alternative is also the default: a RelayRouteError built without arguments holds an
// EmptyField with an empty label. Reordering the list changes that and the values of index(), but
// not the texts.
struct RelayRouteError
    : std::variant<route::EmptyField, route::EndpointNotRegistered, route::JoinNotPending, route::JoinAlreadyExists,
                   route::JoinAlreadyActive, route::WrongEndpointForJoin, route::WrongSessionForEndpoint,
                   route::InvalidRoutePath, route::MissingToken, route::GrantRejected, route::GrantExpired,
                   route::GrantDenied, route::GrantVerificationFailed, route::GrantRouteMismatch,
                   route::GrantOperatorMismatch, route::StreamBindingMismatch, route::StreamClosed,
                   route::StreamDirectionMismatch, route::InvalidWireMessage, route::WireMessageTooLarge,
                   route::CollaborationDisabled, route::TooManyOperators> {
  using variant::variant;
  // The display text ("codec must not be empty").
  std::string text() const;
};

// Takes the label by value and moves it into the error, so a temporary string isn't copied on the
// way.
inline RelayRouteError empty_field(std::string label) { return route::EmptyField{std::move(label)}; }
// Pass only the particular problem as detail, since text() puts "invalid Qel relay wire message: "
// in front of it.
inline RelayRouteError invalid_wire_message(std::string detail) { return route::InvalidWireMessage{std::move(detail)}; }

}  // namespace qm::relay
