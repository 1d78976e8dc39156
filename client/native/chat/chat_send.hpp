#pragma once
// Sending a chat message from the session's chat window: the checks on the typed text,
// the JSON written to channel 9, and the outcome on the shared ChatState. Runs on the GUI
// thread and never waits: a full queue is reported, not awaited.
//
// Nothing here logs; the typed text never reaches the log.

#include <cstdint>
#include <string>
#include <string_view>

#include "client/core/chat/chat.hpp"
#include "client/core/link/payload_sender.hpp"

namespace qm {

// The kind's word in the recipient list ("support", "internal", "external").
std::string_view chat_kind_word(ChatContactKind kind);
// The "route" sent with every message ("support", "internal", "external-policy-controlled").
std::string_view chat_route(ChatContactKind kind);

// The text with white space (Unicode White_Space) removed from both ends.
std::string_view trim_chat_text(std::string_view text);

// The compact JSON of one message to `to`, with the id "native-{unix_ms}".
std::string chat_message_json(const ChatContact& to, std::string_view text, std::uint64_t unix_ms);

// Milliseconds since the Unix epoch, 0 before it.
std::uint64_t chat_clock_ms();

// The send step: with a valid recipient, checks the trimmed typed text (empty, more than
// 4000 characters), offers the JSON to `outbound` without waiting, and on success lists
// the line, empties the typed text and clears the status. Failures set the status and
// keep the typed text.
void send_chat_message(SharedChatState& chat, const PayloadSender& outbound, std::uint64_t unix_ms);

}  // namespace qm
