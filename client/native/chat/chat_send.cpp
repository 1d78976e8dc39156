/*
 * Turns the typed text into one JSON payload and offers it to the outbound queue, with the chat
 * lock held from the first check to the last state change. The contact is picked by the selected
 * index, the text is trimmed and then counted, and the history changes only once the queue has
 * taken the payload. The time comes in as an argument, so the message id depends on the caller's
 * clock reading alone.
 */
#include "client/native/chat/chat_send.hpp"

#include <chrono>

#include "client/core/json/json_writer.hpp"

namespace qm {

namespace {

// Decodes the scalar value at s[i] (valid UTF-8 assumed, as typed text is) and its length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  // A byte past the end counts as 0, so a sequence cut short is not read beyond the view.
  auto cont = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) & 0x3F : 0; };
  if (b < 0x80) {
    len = 1;
    return b;
  }
  if (b < 0xE0) {
    len = 2;
    return static_cast<char32_t>(((b & 0x1F) << 6) | cont(1));
  }
  if (b < 0xF0) {
    len = 3;
    // The bytes E3 80 80 give 3 << 12 with two zero parts, which is U+3000, a white space.
    return static_cast<char32_t>(((b & 0x0F) << 12) | (cont(1) << 6) | cont(2));
  }
  len = 4;
  return static_cast<char32_t>(((b & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3));
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // Counts the bytes that start a character: C3 A9 adds one, as A9 has the continuation form
  // 10xxxxxx.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string_view chat_kind_word(ChatContactKind kind) {
  switch (kind) {
    case ChatContactKind::Support: return "support";
    case ChatContactKind::Internal: return "internal";
    case ChatContactKind::External: return "external";
  }
  // Reached only by a value outside the enumerators.
  return "support";
}

std::string_view chat_route(ChatContactKind kind) {
  switch (kind) {
    case ChatContactKind::Support: return "support";
    case ChatContactKind::Internal: return "internal";
    case ChatContactKind::External: return "external-policy-controlled";
  }
  return "support";
}

std::string_view trim_chat_text(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len = 1;
    if (!is_white_space(decode_at(s, start, len))) break;
    start += len;
  }
  std::size_t end = s.size();
  while (end > start) {
    // A length can only be read from a character's first byte, so this steps back over
    // continuation bytes before decoding. Text of white space alone never gets here, since start
    // has already reached the end.
    std::size_t back = end - 1;
    while (back > start && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80) --back;
    std::size_t len = 1;
    if (!is_white_space(decode_at(s, back, len))) break;
    end = back;
  }
  return s.substr(start, end - start);
}

std::string chat_message_json(const ChatContact& to, std::string_view text, std::uint64_t unix_ms) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("type").string("chat_message");
  w.key("client_message_id").string("native-" + std::to_string(unix_ms));
  w.key("text").string(text);
  w.key("to").string(to.address);
  w.key("to_display").string(to.display_name);
  w.key("route").string(chat_route(to.kind));
  w.key("sender_role").string("client");
  w.key("audit_required").boolean(true);
  w.end_object();
  return out;
}

std::uint64_t chat_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A negative count would wrap to a huge number in the cast.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void send_chat_message(SharedChatState& chat, const PayloadSender& outbound, std::uint64_t unix_ms) {
  // Held from the send to the local line: the desk's answer is added under the same lock,
  // so it can never be listed before the message it answers.
  std::lock_guard<std::mutex> lock(chat.mutex);
  // Also catches an empty contact list, as 0 >= 0; status and typed text stay as they are.
  if (chat.state.selected >= chat.state.contacts.size()) return;
  const ChatContact to = chat.state.contacts[chat.state.selected];
  const std::string text(trim_chat_text(chat.state.typed_text));
  if (text.empty()) {
    chat.state.status = "message is empty";
    return;
  }
  if (char_count(text) > kChatTextMaxChars) {
    chat.state.status = "message is longer than 4000 characters";
    return;
  }

  const std::string json = chat_message_json(to, text, unix_ms);
  auto sent = outbound.try_send(MuxPayload(json.begin(), json.end()));  // Closed when there is no link
  if (!sent.ok()) {
    chat.state.status =
        std::string("chat send failed: ") + (sent.error().full() ? "no available capacity" : "channel closed");
    return;
  }
  // Listed only after the queue accepted the payload, so a refused send leaves no line in the
  // history.
  append_chat_entry(chat.state, ChatEntry{"me", to.display_name, text, false});
  chat.state.typed_text.clear();
  chat.state.status.reset();
}

}  // namespace qm
