#pragma once
// What the session start-up puts into the three slots of a session's SessionLinks, for
// the frame, the pickers and the clipboard thread: the upload context (file transfer),
// the print link (print prompt and replies) and the chat link (chat window).
//
// Nothing here needs Asio: the senders are PayloadSenders, and the print link, which
// carries the runtime, is only named here (print_board.hpp has it) since a slot keeps
// its value behind a pointer.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "client/core/files/transfer_board.hpp"
#include "client/core/link/abilities.hpp"
#include "client/core/link/payload_sender.hpp"

namespace qm {

struct SharedChatState;
struct PrintContext;

// What starting an upload needs.
struct UploadContext {
  std::shared_ptr<SharedTransferBoard> board;
  PayloadSender file_outbound;
  Abilities abilities;  // the session's effective abilities
};

// What the frame needs to answer print jobs: the runtime, the session's PrintBoard and
// the printer outbound sender.
using PrintLink = PrintContext;

// What the chat window needs: where the user's messages go, and the conversation.
struct ChatLink {
  PayloadSender outbound;
  std::shared_ptr<SharedChatState> chat;
};

// One slot of SessionLinks: its own lock around an optional value, kept behind a
// pointer so a slot can be declared where its value's type is only named. Lock it only
// to store, replace, copy or test the value, never across a wait, never two at once.
template <typename T>
struct SessionSlot {
  mutable std::mutex mutex;
  std::shared_ptr<const T> value;  // empty: no value

  void store(T v) {
    auto next = std::make_shared<const T>(std::move(v));
    {
      std::lock_guard<std::mutex> lock(mutex);
      next.swap(value);
    }
    // The earlier value is released outside the lock.
  }
  // Stores `v` only when the slot is empty; false when it already held a value.
  bool store_if_empty(T v) {
    auto next = std::make_shared<const T>(std::move(v));
    std::lock_guard<std::mutex> lock(mutex);
    if (value) return false;
    value = std::move(next);
    return true;
  }
  std::optional<T> copy() const {
    std::shared_ptr<const T> held;
    {
      std::lock_guard<std::mutex> lock(mutex);
      held = value;
    }
    if (!held) return std::nullopt;
    return *held;
  }
  bool has_value() const {
    std::lock_guard<std::mutex> lock(mutex);
    return value != nullptr;
  }
};

}  // namespace qm
