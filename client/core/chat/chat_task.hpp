#pragma once
// The chat receiver: the task side of session chat (chat.hpp).

#include <cstdint>
#include <memory>
#include <vector>

#include "client/core/chat/chat.hpp"
#include "client/core/runtime/runtime.hpp"

namespace qm {

// Appends an entry for every payload of `inbound` until the queue is closed and drained.
// The payloads are the link's MuxPayload (link/payload_sender.hpp), spelled out here
// because the chat folder sits below the link.
rt::Task<void> chat_receive_task(rt::Receiver<std::vector<std::uint8_t>> inbound,
                                 std::shared_ptr<SharedChatState> chat);

}  // namespace qm
