#pragma once
// Channels between tasks and plain threads: many senders, one receiver. This header
// holds the ends and everything a plain thread does with them; channel.hpp adds the
// awaiting send() and recv() that tasks use.
//
//   auto [tx, rx] = make_channel<Bytes>(32);
//   co_await tx.send(b);            // waits for room; Err(SendError) when closed
//   tx.try_send(b);                 // never waits: Err(TrySendError{Full|Closed})
//   tx.blocking_send(b);            // plain threads
//   std::optional<Bytes> m = co_await rx.recv();   // nullopt: closed and drained
//
// The channel closes when every Sender is gone or when the Receiver is closed or
// dropped. After a close, waiting senders get their values back, a waiting receiver
// wakes, and the receiver still drains what was queued before it (unless the receiver
// itself went away, in which case queued values are dropped). Senders that find the
// channel full wait in FIFO order, and a freed slot goes to the longest waiting sender,
// so try_send never overtakes a waiting sender.
//
// Cancellation (see runtime.hpp): a cancelled send/recv throws operation_aborted; a
// cancelled send never delivered its value, a cancelled recv took nothing.

#include <chrono>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "client/core/base/result.hpp"
#include "client/core/runtime/channel_errors.hpp"
#include "client/core/runtime/waiter.hpp"

namespace qm::rt {

// Why a non-waiting or timed receive brought nothing.
enum class RecvError : std::uint8_t { Empty, Closed, Timeout };

namespace detail {

template <typename T>
class ChannelState {
 public:
  // A waiting sender carries its value; it completes with nullopt once the value is
  // queued, or with the value given back when the channel closed.
  using SendWaiter = Waiter<std::optional<T>, std::optional<T>>;
  using RecvWaiter = Waiter<NoPayload>;

  explicit ChannelState(std::size_t cap) : cap_(cap == 0 ? 1 : cap) {}

  enum class Offer : std::uint8_t { Sent, Full, Closed };

  // Queues `v` if there is room and nobody is waiting ahead. On Full/Closed `v` is left
  // untouched.
  Offer offer(T& v) {
    std::shared_ptr<RecvWaiter> wake;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) return Offer::Closed;
      if (!send_waiters_.empty() || items_.size() >= cap_) return Offer::Full;
      items_.push_back(std::move(v));
      if (!recv_waiters_.empty()) wake = recv_waiters_.pop();
    }
    if (wake) wake->complete({});
    return Offer::Sent;
  }

  // Queues the waiter's value now if possible, else parks it. Returns true if parked.
  bool begin_send(const std::shared_ptr<SendWaiter>& w) {
    std::shared_ptr<RecvWaiter> wake;
    std::optional<T> back;
    bool sent = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) {
        back = std::move(w->payload);
      } else if (send_waiters_.empty() && items_.size() < cap_) {
        items_.push_back(std::move(*w->payload));
        w->payload.reset();
        sent = true;
        if (!recv_waiters_.empty()) wake = recv_waiters_.pop();
      } else {
        send_waiters_.push(w);
        return true;
      }
    }
    if (wake) wake->complete({});
    w->complete({}, sent ? std::nullopt : std::move(back));
    return false;
  }

  // Takes the oldest value, admitting the longest waiting sender into the freed slot.
  Result<T, RecvError> take() {
    std::shared_ptr<SendWaiter> admitted;
    std::optional<T> out;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (items_.empty()) return Err{closed_ ? RecvError::Closed : RecvError::Empty};
      out.emplace(std::move(items_.front()));
      items_.pop_front();
      if (!send_waiters_.empty() && !closed_) {
        admitted = send_waiters_.pop();
        items_.push_back(std::move(*admitted->payload));
        admitted->payload.reset();
      }
    }
    if (admitted) admitted->complete({}, std::nullopt);
    return std::move(*out);
  }

  // Parks a receiver until a value or the close arrives; completes it at once if either
  // is already there. Returns true if parked.
  bool begin_recv(const std::shared_ptr<RecvWaiter>& w) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (items_.empty() && !closed_) {
        recv_waiters_.push(w);
        return true;
      }
    }
    w->complete({});
    return false;
  }

  void cancel_waiter(SendWaiter& w) {
    std::optional<T> back;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!send_waiters_.remove(w)) return;
      back = std::move(w.payload);
    }
    w.complete(aborted_error(), std::move(back));
  }

  void cancel_waiter(RecvWaiter& w) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!recv_waiters_.remove(w)) return;
    }
    w.complete(aborted_error());
  }

  void add_sender() {
    std::lock_guard<std::mutex> lk(mu_);
    ++senders_;
  }
  void drop_sender() {
    bool last = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      last = --senders_ == 0;
    }
    if (last) close(false);
  }

  // Closes the channel. `discard` (the receiver went away) also drops queued values.
  void close(bool discard) {
    std::vector<std::shared_ptr<SendWaiter>> senders;
    std::vector<std::shared_ptr<RecvWaiter>> receivers;
    std::deque<T> dropped;
    {
      std::lock_guard<std::mutex> lk(mu_);
      closed_ = true;
      if (discard) dropped.swap(items_);
      senders = send_waiters_.take_all();
      receivers = recv_waiters_.take_all();
    }
    for (auto& s : senders) {
      std::optional<T> back = std::move(s->payload);
      s->complete({}, std::move(back));
    }
    for (auto& r : receivers) r->complete({});
    // `dropped` is destroyed here, outside the lock.
  }

  bool is_closed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> lk(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return cap_; }
  std::size_t waiting_senders() const {
    std::lock_guard<std::mutex> lk(mu_);
    return send_waiters_.size();
  }
  std::size_t waiting_receivers() const {
    std::lock_guard<std::mutex> lk(mu_);
    return recv_waiters_.size();
  }

 private:
  mutable std::mutex mu_;
  std::deque<T> items_;
  const std::size_t cap_;
  std::size_t senders_ = 1;
  bool closed_ = false;
  WaitQueue<SendWaiter> send_waiters_;
  WaitQueue<RecvWaiter> recv_waiters_;
};

template <typename T>
Result<void, SendError<T>> blocking_send_impl(const std::shared_ptr<ChannelState<T>>& st, T v) {
  auto w = std::make_shared<BlockingWaiter<std::optional<T>, std::optional<T>>>();
  w->payload.emplace(std::move(v));
  if (st->begin_send(w)) w->wait();
  auto& back = std::get<0>(w->result());
  if (back) return Err{SendError<T>{std::move(*back)}};
  return {};
}

template <typename T, typename Deadline>
Result<T, RecvError> blocking_recv_until(const std::shared_ptr<ChannelState<T>>& st, const Deadline* deadline) {
  for (;;) {
    auto r = st->take();
    if (r.ok() || r.error() == RecvError::Closed) return r;
    auto w = std::make_shared<BlockingWaiter<NoPayload>>();
    if (!st->begin_recv(w)) continue;
    if (!deadline) {
      w->wait();
      continue;
    }
    if (w->wait_until(*deadline)) continue;
    st->cancel_waiter(*w);
    w->wait();  // either the cancellation or a last-moment wake-up completed it
    if (w->ec()) return Err{RecvError::Timeout};
  }
}

}  // namespace detail

template <typename T>
class Receiver;
template <typename T>
class UnboundedSender;

// The sending end. Copies count as senders: the channel closes when the last goes.
template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : st_(o.st_) {
    if (st_) st_->add_sender();
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(const Sender& o) {
    if (this != &o) *this = Sender(o);
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Sender() { release(); }

  bool valid() const { return st_ != nullptr; }
  bool is_closed() const { return !st_ || st_->is_closed(); }
  std::size_t capacity() const { return st_ ? st_->capacity() : 0; }
  // Whether the receiver is parked waiting for a value (diagnostics and tests).
  std::size_t waiting_receivers() const { return st_ ? st_->waiting_receivers() : 0; }

  // Waits for room. Err(SendError) with the value when the channel is (or becomes)
  // closed.
  // The awaitable comes from channel.hpp, which a task that sends includes (found there
  // through the channel's state, so this header needs no Asio).
  auto send(T v) const { return send_impl(st_, std::move(v)); }

  Result<void, TrySendError<T>> try_send(T v) const {
    switch (st_->offer(v)) {
      case detail::ChannelState<T>::Offer::Sent: return {};
      case detail::ChannelState<T>::Offer::Full: return Err{TrySendError<T>{TrySendErrorKind::Full, std::move(v)}};
      case detail::ChannelState<T>::Offer::Closed: break;
    }
    return Err{TrySendError<T>{TrySendErrorKind::Closed, std::move(v)}};
  }

  // For plain threads: waits (in FIFO order with the other senders) for room.
  Result<void, SendError<T>> blocking_send(T v) const { return detail::blocking_send_impl(st_, std::move(v)); }

  // Drops this sender now (as its destructor would).
  void reset() { release(); }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  template <typename U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> make_unbounded_channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  void release() {
    if (auto st = std::move(st_)) st->drop_sender();
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

// The receiving end; one per channel, not copyable.
template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  bool valid() const { return st_ != nullptr; }

  // The next value; nullopt once the channel is closed and drained.
  // As send(): defined by channel.hpp.
  auto recv() const { return recv_impl(st_); }
  // Empty or Closed (closed and drained).
  Result<T, RecvError> try_recv() const { return st_->take(); }
  // For plain threads.
  std::optional<T> blocking_recv() const {
    auto r = detail::blocking_recv_until<T, std::chrono::steady_clock::time_point>(st_, nullptr);
    if (r.ok()) return std::move(r.value());
    return std::nullopt;
  }
  // Timeout or Closed.
  Result<T, RecvError> blocking_recv_for(std::chrono::steady_clock::duration timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    return detail::blocking_recv_until<T>(st_, &deadline);
  }

  // Stops further sends; what is queued can still be received.
  void close() const { st_->close(false); }
  bool is_closed() const { return !st_ || st_->is_closed(); }
  // Values queued, and senders waiting for room (diagnostics and tests).
  std::size_t size() const { return st_ ? st_->size() : 0; }
  std::size_t waiting_senders() const { return st_ ? st_->waiting_senders() : 0; }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  template <typename U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> make_unbounded_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  void release() {
    if (auto st = std::move(st_)) st->close(true);
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

// A channel holding at most `capacity` values (at least 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

// The sending end of an unbounded channel: sending never waits.
template <typename T>
class UnboundedSender {
 public:
  UnboundedSender() = default;

  bool valid() const { return inner_.valid(); }
  bool is_closed() const { return inner_.is_closed(); }
  Result<void, SendError<T>> send(T v) const {
    auto r = inner_.try_send(std::move(v));
    if (r.ok()) return {};
    return Err{SendError<T>{std::move(r.error().value)}};
  }
  void reset() { inner_.reset(); }

 private:
  template <typename U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> make_unbounded_channel();
  explicit UnboundedSender(Sender<T> s) : inner_(std::move(s)) {}
  Sender<T> inner_;
};

template <typename T>
std::pair<UnboundedSender<T>, Receiver<T>> make_unbounded_channel() {
  auto st = std::make_shared<detail::ChannelState<T>>(std::numeric_limits<std::size_t>::max());
  return {UnboundedSender<T>(Sender<T>(st)), Receiver<T>(st)};
}

}  // namespace qm::rt
