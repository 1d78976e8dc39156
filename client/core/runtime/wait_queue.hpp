#pragma once
// The Asio side of the runtime's wait lists (waiter.hpp): a waiter that completes a
// coroutine's handler, and the hook that lets a task's cancellation reach it.
//
// Completing an async waiter posts the stored handler to its associated executor, so a
// coroutine never resumes inside another thread's critical section.
//
// Cancellation: an async waiter installs a handler in its operation's cancellation slot.
// That handler holds only weak references, so it stays harmless if it fires after the
// waiter was completed (the unlink under the mutex decides which of the two wins) or
// after the primitive is gone. Per Asio's rules the slot is touched only from the
// handler's executor (the task's strand), which is where cancellation is emitted.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <memory>
#include <utility>

#include "client/core/runtime/waiter.hpp"

namespace qm::rt::detail {

namespace asio = boost::asio;

// A waiter that completes an Asio handler. The handler's executor is kept busy (tracked
// work) while it waits, so an io_context with nothing else to do does not return from
// run() under a parked coroutine.
template <typename Handler, typename Payload, typename... Args>
class AsyncWaiter final : public Waiter<Payload, Args...> {
 public:
  AsyncWaiter(Handler&& handler, const asio::any_io_executor& fallback)
      : handler_(std::move(handler)),
        work_(asio::prefer(asio::any_io_executor(asio::get_associated_executor(handler_, fallback)),
                           asio::execution::outstanding_work.tracked)) {}

  void complete(error_code ec, Args... args) override {
    asio::any_io_executor ex = std::move(work_);
    work_ = asio::any_io_executor();
    asio::post(ex, asio::append(std::move(handler_), ec, std::move(args)...));
  }

 private:
  Handler handler_;
  asio::any_io_executor work_;
};

// Installs the cancellation handler of a queued async waiter. `Owner` provides
// cancel_waiter(W&), which unlinks the waiter under its mutex and, if it was still
// waiting, completes it with operation_aborted. Every cancellation type is honoured:
// a waiter that is removed before it was served has had no effect.
template <typename Owner, typename W>
void hook_cancellation(asio::cancellation_slot slot, const std::shared_ptr<Owner>& owner,
                       const std::shared_ptr<W>& waiter) {
  if (!slot.is_connected()) return;
  slot.assign([o = std::weak_ptr<Owner>(owner), w = std::weak_ptr<W>(waiter)](asio::cancellation_type_t type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none) {
      return;
    }
    auto owner_ref = o.lock();
    auto waiter_ref = w.lock();
    if (owner_ref && waiter_ref) owner_ref->cancel_waiter(*waiter_ref);
  });
}

}  // namespace qm::rt::detail
