/*
 * Converts control messages to JSON bytes and back, leaving names, defaults and tags to the tables
 * declared beside the types.
 */
#include "client/core/link/control_msg.hpp"

namespace qm {

Result<std::vector<std::uint8_t>, json::Error> session_control_serializer(const ControlMsg& msg) {
  std::string text = json::to_text(msg);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

Result<ControlMsg, json::Error> parse_control_msg(std::string_view payload) {
  return json::read_text<ControlMsg>(payload);
}

Result<ControlMsg, json::Error> parse_control_msg(std::span<const std::uint8_t> payload) {
  // Views the bytes as characters without copying, so both overloads parse alike.
  return parse_control_msg(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

}  // namespace qm
