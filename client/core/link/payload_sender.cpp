/*
 * Wraps a queue's sender behind a shared pointer and answers as a closed queue when there is none,
 * so callers need no check before sending.
 */
#include "client/core/link/payload_sender.hpp"

#include "client/core/runtime/channel.hpp"

namespace qm {

// An invalid sender becomes null, leaving one state to test; `valid()` runs before the move.
PayloadSender::PayloadSender(rt::Sender<MuxPayload> tx)
    : tx_(tx.valid() ? std::make_shared<const rt::Sender<MuxPayload>>(std::move(tx)) : nullptr) {}

bool PayloadSender::valid() const { return tx_ != nullptr; }

bool PayloadSender::is_closed() const { return !tx_ || tx_->is_closed(); }

Result<void, rt::TrySendError<MuxPayload>> PayloadSender::try_send(MuxPayload payload) const {
  // The payload travels back inside the error, so the caller still has it.
  if (!tx_) return Err{rt::TrySendError<MuxPayload>{rt::TrySendErrorKind::Closed, std::move(payload)}};
  return tx_->try_send(std::move(payload));
}

Result<void, rt::SendError<MuxPayload>> PayloadSender::blocking_send(MuxPayload payload) const {
  if (!tx_) return Err{rt::SendError<MuxPayload>{std::move(payload)}};
  return tx_->blocking_send(std::move(payload));
}

}  // namespace qm
