#pragma once
// The wait lists behind every primitive of the runtime (channels, the async mutex, join
// handles, the duplex pipe), and the waiter a plain thread sleeps on. Apart from the
// Asio side (wait_queue.hpp), so a handle that only hands values on from plain threads
// compiles without Asio.
//
// A waiter is a node owned by the primitive's queue while it waits. Whoever makes it
// ready (a sender, an unlock, a close, a cancellation) unlinks it under the primitive's
// own mutex and completes it after releasing that mutex.

#include <boost/system/error_code.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace qm::rt::detail {

using boost::system::error_code;

// What a cancelled wait completes with: the same code as Asio's operation_aborted (ECANCELED
// in the system category), which co_await turns into the exception tasks recognise.
inline error_code aborted_error() { return error_code(ECANCELED, boost::system::system_category()); }

struct NoPayload {};

// A waiting party. `Payload` is what the primitive needs from it while it waits (a value
// to hand over, buffers to fill); `Args` are the completion values after the error code.
template <typename Payload, typename... Args>
class Waiter {
 public:
  using List = std::list<std::shared_ptr<Waiter>>;

  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  virtual ~Waiter() = default;

  // Delivers the outcome. Called at most once, never under the primitive's mutex.
  virtual void complete(error_code ec, Args... args) = 0;

  Payload payload{};

 private:
  template <typename W>
  friend class WaitQueue;
  typename List::iterator pos_{};
  bool queued_ = false;
};

// FIFO of waiters; guarded by the owning primitive's mutex.
template <typename W>
class WaitQueue {
 public:
  using Ptr = std::shared_ptr<W>;

  bool empty() const { return list_.empty(); }
  std::size_t size() const { return list_.size(); }
  W& front() { return *list_.front(); }

  void push(Ptr w) {
    W& ref = *w;
    ref.pos_ = list_.insert(list_.end(), std::move(w));
    ref.queued_ = true;
  }

  Ptr pop() {
    Ptr w = std::move(list_.front());
    list_.pop_front();
    w->queued_ = false;
    return w;
  }

  // Unlinks `w` if it is still waiting here. The caller must hold its own reference.
  bool remove(W& w) {
    if (!w.queued_) return false;
    w.queued_ = false;
    list_.erase(w.pos_);
    return true;
  }

  std::vector<Ptr> take_all() {
    std::vector<Ptr> out;
    out.reserve(list_.size());
    while (!list_.empty()) out.push_back(pop());
    return out;
  }

 private:
  typename W::List list_;
};

// A waiter for a plain thread: complete() stores the outcome and wakes the sleeper.
template <typename Payload, typename... Args>
class BlockingWaiter final : public Waiter<Payload, Args...> {
 public:
  void complete(error_code ec, Args... args) override {
    std::lock_guard<std::mutex> lk(m_);
    ec_ = ec;
    result_.emplace(std::move(args)...);
    done_ = true;
    cv_.notify_all();
  }

  void wait() {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [&] { return done_; });
  }

  template <typename Clock, typename Dur>
  bool wait_until(const std::chrono::time_point<Clock, Dur>& deadline) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_until(lk, deadline, [&] { return done_; });
  }

  // Valid once wait() returned or wait_until() returned true.
  error_code ec() const { return ec_; }
  std::tuple<Args...>& result() { return *result_; }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  error_code ec_;
  std::optional<std::tuple<Args...>> result_;
};

}  // namespace qm::rt::detail
