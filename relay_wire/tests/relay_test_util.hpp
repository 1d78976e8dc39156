#pragma once
// Helpers of the relay tests: wrap a payload in an envelope, and run a whole message
// through the parser and the decoder to one comparable outcome.

#include <string>
#include <string_view>

#include "relay_wire/event.hpp"

namespace qm::relay::testing {

inline std::string wrap(std::string_view payload) {
  return R"({"endpoint_id":"e1","session_id":"s1","join_id":"j1","operator_id":"o1","message":)" +
         std::string(payload) + "}";
}

// "event CaptureFrame", "event Input/Pointer", or the error's display text.
inline std::string outcome(std::string_view payload) {
  auto msg = parse_relay_wire_message(wrap(payload));
  if (!msg) return msg.error().text();
  auto event = decode_relay_payload(std::move(msg->message));
  if (!event) return event.error().text();
  return "event " + event_kind(*event);
}

// The payload as read, for checking members.
template <class T>
T read_payload(std::string_view payload) {
  auto msg = parse_relay_wire_message(wrap(payload));
  if (!msg) throw std::runtime_error(msg.error().text());
  auto* p = std::get_if<T>(&msg->message);
  if (p == nullptr) throw std::runtime_error("another payload kind");
  return std::move(*p);
}

template <class T>
T decode_to(std::string_view payload) {
  auto msg = parse_relay_wire_message(wrap(payload));
  if (!msg) throw std::runtime_error(msg.error().text());
  auto event = decode_relay_payload(std::move(msg->message));
  if (!event) throw std::runtime_error(event.error().text());
  auto* e = std::get_if<T>(&*event);
  if (e == nullptr) throw std::runtime_error("another event kind: " + event_kind(*event));
  return std::move(*e);
}

inline const std::string kBad = "invalid Qel relay wire message: ";

}  // namespace qm::relay::testing
