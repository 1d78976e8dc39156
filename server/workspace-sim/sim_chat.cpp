/*
 * Builds chat messages as JSON and answers client payloads with them. chat_answer parses a
 * payload, chooses a sender name from the recipient list and passes the reply text to
 * chat_message_from, so a payload that does not parse still gets a message back.
 */
#include "server/workspace-sim/sim_chat.hpp"

#include <boost/json.hpp>

namespace qm::sim {

namespace bjson = boost::json;

std::vector<ChatRecipient> default_chat_recipients() { return {{"support@quillmarsh.example", "Quillmarsh Support"}}; }

std::string chat_message_from(const std::string& from, const std::string& text) {
  bjson::object m{{"type", "chat_message"}, {"from", from}, {"to", "me"}, {"text", text}};
  return bjson::serialize(m);
}

std::string chat_answer(const std::vector<std::uint8_t>& payload, const std::vector<ChatRecipient>& recipients) {
  boost::system::error_code ec;
  bjson::value v = bjson::parse(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()), ec);
  // The first recipient speaks for the desk; the fixed name keeps front() from being called on an
  // empty list.
  const std::string desk = recipients.empty() ? std::string("Quillmarsh Support") : recipients.front().display_name;
  if (ec || !v.is_object()) return chat_message_from(desk, "That message could not be read.");
  const bjson::object& o = v.as_object();
  const bjson::value* type = o.if_contains("type");
  const bjson::value* to = o.if_contains("to");
  if (type == nullptr || !type->is_string() || type->as_string() != "chat_message" || to == nullptr || !to->is_string()) {
    return chat_message_from(desk, "That message could not be read.");
  }
  // The address must match exactly, including case, and the first of two equal entries answers.
  for (const auto& r : recipients) {
    if (r.address == to->as_string()) return chat_message_from(r.display_name, "Thanks, we have your message.");
  }
  return chat_message_from(desk, "That recipient is not known here.");
}

}  // namespace qm::sim
