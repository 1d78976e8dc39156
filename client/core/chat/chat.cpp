#include "client/core/chat/chat.hpp"

#include "client/core/json/json_parse.hpp"
#include "client/core/base/log.hpp"
#include "client/core/base/text.hpp"
#include "client/core/base/utf8.hpp"
#include "client/core/chat/chat_task.hpp"
#include "client/core/runtime/channel.hpp"

namespace qm {

namespace {

constexpr std::string_view kPlaceholderText = "received chat message";

// The event only: what was written stays out of the log. A workspace may send any
// number of messages; the log keeps a few lines of them and the count.
log::RateLimited chat_received(log::Level::Info, "quillmarsh", "received chat message");

}  // namespace

ChatState new_session_chat_state() {
  ChatState st;
  st.contacts.push_back(
      ChatContact{"support", "Quillmarsh Support", std::string(kSupportChatAddress), ChatContactKind::Support});
  return st;
}

void append_chat_entry(ChatState& state, ChatEntry entry) {
  if (state.entries.size() >= kChatHistoryMax) {
    const std::size_t gone = state.entries.size() - kChatHistoryMax + 1;
    state.entries.erase(state.entries.begin(), state.entries.begin() + static_cast<std::ptrdiff_t>(gone));
    state.dropped += gone;
  }
  state.entries.push_back(std::move(entry));
}

ChatEntry chat_entry_from_payload(std::span<const std::uint8_t> payload) {
  ChatEntry e{"remote", "me", std::string(kPlaceholderText), true};
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  auto doc = json::parse(text);
  if (!doc.ok() || !doc->root().is_object()) return e;
  const json::Value& obj = doc->root();
  // find() gives the last of duplicate members, which is the one that counts.
  if (const json::Value* t = obj.find("text"); t != nullptr && t->is_string()) {
    e.text = std::string(utf8::first_chars(t->as_string(), kChatTextMaxChars));
  }
  for (std::string_view key : {"from", "sender", "sender_role"}) {
    if (const json::Value* f = obj.find(key)) {
      // The first key present decides, even when its value is not a string.
      if (f->is_string()) e.from = bounded_text(f->as_string(), kChatNameMaxChars);
      break;
    }
  }
  if (const json::Value* to = obj.find("to"); to != nullptr && to->is_string()) {
    e.to = bounded_text(to->as_string(), kChatNameMaxChars);
  }
  return e;
}

rt::Task<void> chat_receive_task(rt::Receiver<std::vector<std::uint8_t>> inbound,
                                 std::shared_ptr<SharedChatState> chat) {
  while (auto payload = co_await inbound.recv()) {
    chat_received();
    ChatEntry entry = chat_entry_from_payload(*payload);
    {
      std::lock_guard<std::mutex> lock(chat->mutex);
      append_chat_entry(chat->state, std::move(entry));
    }
    if (chat->on_change) chat->on_change();
  }
}

}  // namespace qm
