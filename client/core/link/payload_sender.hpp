#pragma once
// The sending end of one channel's outbound payload queue as the session's slots hand it
// to the frame, the pickers and the chat window. Copies share one sender of the queue,
// which stays open while any copy (or any other sender) lives. Nothing here waits or
// needs Asio; code that waits for room uses the queue's own sender (channel.hpp).

#include <cstdint>
#include <memory>
#include <vector>

#include "client/core/base/result.hpp"
#include "client/core/runtime/channel_errors.hpp"

namespace qm::rt {
template <typename T>
class Sender;
}  // namespace qm::rt

namespace qm {

// One multiplex payload, as it travels through the session's queues: every layer from the
// link up names it so (the channel folders below the link spell it out).
using MuxPayload = std::vector<std::uint8_t>;

class PayloadSender {
 public:
  PayloadSender() = default;
  // Implicit: a queue's sender is handed on wherever a slot's sender is expected.
  PayloadSender(rt::Sender<MuxPayload> tx);  // NOLINT(google-explicit-constructor)

  bool valid() const;
  bool is_closed() const;  // also when not valid
  // Never waits. Not valid: Closed.
  Result<void, rt::TrySendError<MuxPayload>> try_send(MuxPayload payload) const;
  // For plain threads: waits for room. Not valid: the payload comes back.
  Result<void, rt::SendError<MuxPayload>> blocking_send(MuxPayload payload) const;

 private:
  std::shared_ptr<const rt::Sender<MuxPayload>> tx_;
};

}  // namespace qm
