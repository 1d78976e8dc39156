#pragma once
// The chat receiver: the task side of session chat (chat.hpp).

#include <memory>

#include "client/core/chat/chat.hpp"
#include "client/core/runtime/runtime.hpp"

namespace qm {

// Appends an entry for every payload of `inbound` until the queue is closed and drained.
rt::Task<void> chat_receive_task(rt::Receiver<MuxPayload> inbound, std::shared_ptr<SharedChatState> chat);

}  // namespace qm
