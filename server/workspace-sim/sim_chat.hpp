#pragma once
// The stand-in's channel 9: the recipients it knows, the greeting it can send, and its
// answer to each message a client sends (the messages themselves are recorded by the
// multiplex listener like every other frame).

#include <cstdint>
#include <string>
#include <vector>

namespace qm::sim {

struct ChatRecipient {
  std::string address;
  std::string display_name;
};

// The support desk the client lists by default.
std::vector<ChatRecipient> default_chat_recipients();

// A message from `from` to the user.
std::string chat_message_from(const std::string& from, const std::string& text);

// The answer to one channel-9 payload from the client: an acknowledgement from the
// recipient it was addressed to, or a notice from the desk when the recipient is unknown
// or the payload is not a chat message.
std::string chat_answer(const std::vector<std::uint8_t>& payload, const std::vector<ChatRecipient>& recipients);

}  // namespace qm::sim
