#pragma once
// Session chat: the conversation shared by the chat receiver (channel 9 in) and the chat
// window (channel 9 out). The receiver reads leniently: every payload becomes an entry,
// with fixed placeholders for what it cannot read.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/runtime/channel_ends.hpp"

namespace qm {

enum class ChatContactKind : std::uint8_t { Support, Internal, External };

struct ChatContact {
  std::string id;
  std::string display_name;
  std::string address;
  ChatContactKind kind = ChatContactKind::Support;
  friend bool operator==(const ChatContact&, const ChatContact&) = default;
};

struct ChatEntry {
  std::string from;
  std::string to;
  std::string text;
  bool inbound = false;
  friend bool operator==(const ChatEntry&, const ChatEntry&) = default;
};

struct ChatState {
  std::vector<ChatContact> contacts;
  std::string typed_text;
  std::vector<ChatEntry> entries;
  std::optional<std::string> status;
  std::size_t selected = 0;
  // How many entries have left the front of `entries` so far: entry i is the
  // (dropped + i)-th of the session, so the window can tell which of the entries it laid
  // out are still there.
  std::uint64_t dropped = 0;
};

// The chat state of one session behind its own mutex, shared by the receiver and the
// chat window.
struct SharedChatState {
  std::mutex mutex;
  ChatState state;
  // Run after a received message was added, outside the lock, so the window shows it at
  // once. Set before any task sees the state and never changed after.
  std::function<void()> on_change;
};

// The support desk's address shown for the built-in contact.
inline constexpr std::string_view kSupportChatAddress = "support@quillmarsh.example";

// A new session's chat: the support contact first, nothing typed or received yet.
ChatState new_session_chat_state();

// Received text is kept to its first 4000 characters (Unicode scalar values).
inline constexpr std::size_t kChatTextMaxChars = 4000;
// Received `from` and `to` keep their first 256 characters, more than any person's name
// or e-mail address (at most 254) needs; a longer one ends in "…" there and the rest is
// dropped. So an entry's size is bounded, and the history's by its entry count.
inline constexpr std::size_t kChatNameMaxChars = 256;

// The conversation keeps its newest entries only, so a workspace cannot grow the
// client's memory without bound.
inline constexpr std::size_t kChatHistoryMax = 1000;
void append_chat_entry(ChatState& state, ChatEntry entry);

// What one channel-9 payload becomes (`inbound` true).
ChatEntry chat_entry_from_payload(std::span<const std::uint8_t> payload);

}  // namespace qm
