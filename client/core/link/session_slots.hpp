#pragma once
// What the session start-up puts into the three slots of a session's SessionLinks, for
// the frame, the pickers and the clipboard thread: the upload context (file transfer),
// the print link (print prompt and replies) and the chat link (chat window).
//
// The boards start empty here; the file-transfer and printing code give them their
// transfers and jobs.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/core/chat/chat.hpp"
#include "client/core/files/transfer_board.hpp"
#include "client/core/link/abilities.hpp"
#include "client/core/printing/print_board.hpp"
#include "client/core/printing/printer_frame.hpp"
#include "client/core/runtime/channel.hpp"
#include "client/core/runtime/runtime.hpp"

namespace qm {

// What starting an upload needs.
struct UploadContext {
  std::shared_ptr<SharedTransferBoard> board;
  rt::Sender<MuxPayload> file_outbound;
  Abilities abilities;  // the session's effective abilities
};

// What the frame needs to answer print jobs: the runtime, the session's PrintBoard and
// the printer outbound sender.
using PrintLink = PrintContext;

// What the chat window needs: where the user's messages go, and the conversation.
struct ChatLink {
  rt::Sender<MuxPayload> outbound;
  std::shared_ptr<SharedChatState> chat;
};

// One slot of SessionLinks: its own lock around an optional value. Lock it only to
// store, replace, copy or test the value, never across a wait, never two at once.
template <typename T>
struct SessionSlot {
  mutable std::mutex mutex;
  std::optional<T> value;

  void store(T v) {
    std::optional<T> old;
    {
      std::lock_guard<std::mutex> lock(mutex);
      old = std::exchange(value, std::move(v));
    }
    // The earlier value is released outside the lock.
  }
  std::optional<T> copy() const {
    std::lock_guard<std::mutex> lock(mutex);
    return value;
  }
  bool has_value() const {
    std::lock_guard<std::mutex> lock(mutex);
    return value.has_value();
  }
};

}  // namespace qm
