#pragma once
// The client's async runtime: one io_context run by exactly two worker threads, a small
// pool of threads for blocking work (and lanes of their own for kinds of blocking work
// that may hang, BlockingLane), and tasks (C++20 coroutines on Boost.Asio) with join
// handles.
//
// How a task observes cancellation (the same for every primitive in qm::rt):
//   - A task is cancelled by JoinHandle::abort() or by the runtime's shutdown. Both emit
//     a terminal cancellation on the task's strand.
//   - The operation the task is waiting in (a channel send/recv, a mutex lock, a join, a
//     pipe read/write, a timer, a socket operation) completes with
//     boost::asio::error::operation_aborted, which `co_await` turns into a thrown
//     boost::system::system_error. Nothing was taken or given by an aborted wait: no
//     value left a channel, no byte left a pipe, no permit was granted.
//   - From then on every further `co_await` in that task throws the same error at once,
//     so a task cannot sleep through its cancellation. Destructors still run while it
//     unwinds.
//   - A task that ends by that exception reports TaskOutcome::Cancelled. Any other
//     exception escaping a task is a panic: it is logged as the panic event and reported
//     as TaskOutcome::Panicked.
//   - is_cancellation() tells a cancellation exception from others, for code that
//     catches broadly and must let cancellation through.
//
// Lifetimes: a RuntimeHandle keeps the runtime's state alive, so it stays safe to use
// after shutdown (spawning then does nothing and the join handle reports Cancelled).
// Shutdown cancels every task, waits for them to unwind (bounded by a grace period),
// then stops and joins the workers. Blocking calls (blocking_join, blocking_send, ...)
// are for plain threads; calling them on a worker thread blocks one of the only two
// workers.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "client/core/runtime/runtime_handle.hpp"
#include "client/core/runtime/wait_queue.hpp"

namespace qm::rt {

namespace asio = boost::asio;

template <typename T = void>
using Task = asio::awaitable<T>;

// True if `e` is the exception a cancelled wait throws (operation_aborted).
bool is_cancellation(const std::exception_ptr& e);
bool is_cancellation(const std::exception& e);
// Throws the cancellation exception.
[[noreturn]] void throw_cancelled();

enum class TaskOutcome : std::uint8_t {
  Finished,   // returned normally
  Panicked,   // an exception escaped (logged as the panic event)
  Cancelled,  // aborted, or never ran because the runtime was shut down
};

template <typename T>
struct JoinResult {
  TaskOutcome outcome = TaskOutcome::Cancelled;
  std::optional<T> value;  // set for Finished, once (a second join finds it taken)
  std::string panic;       // the exception's message for Panicked

  bool finished() const { return outcome == TaskOutcome::Finished; }
  bool panicked() const { return outcome == TaskOutcome::Panicked; }
  bool cancelled() const { return outcome == TaskOutcome::Cancelled; }
};

template <>
struct JoinResult<void> {
  TaskOutcome outcome = TaskOutcome::Cancelled;
  std::string panic;

  bool finished() const { return outcome == TaskOutcome::Finished; }
  bool panicked() const { return outcome == TaskOutcome::Panicked; }
  bool cancelled() const { return outcome == TaskOutcome::Cancelled; }
};


namespace detail {

class RuntimeCore;
class BlockingPool;

// The part of a task's state that does not depend on its result type.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  using JoinWaiter = Waiter<NoPayload>;
  using Strand = asio::strand<asio::io_context::executor_type>;

  explicit TaskCore(std::string name) : name_(std::move(name)) {}
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;
  virtual ~TaskCore() = default;

  const std::string& name() const { return name_; }
  bool is_finished() const;
  bool cancel_requested() const { return cancel_requested_.load(std::memory_order_acquire); }

  // Asks the task to stop; see the header comment. Does nothing once it has ended.
  void request_cancel();

  // Completion: void(error_code) once the task has ended.
  template <typename Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [](auto handler, std::shared_ptr<TaskCore> self) {
          using H = std::decay_t<decltype(handler)>;
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto w = std::make_shared<AsyncWaiter<H, NoPayload>>(std::move(handler), asio::any_io_executor(asio::system_executor()));
          if (self->add_waiter(w)) hook_cancellation(slot, self, w);
        },
        token, shared_from_this());
  }
  void blocking_wait();
  bool blocking_wait_until(std::chrono::steady_clock::time_point deadline);

  // Registers `w` to be completed when the task ends; completes it now (and returns
  // false) if it already has.
  bool add_waiter(const std::shared_ptr<JoinWaiter>& w);
  void cancel_waiter(JoinWaiter& w);

  // Runner side.
  void attach(std::weak_ptr<RuntimeCore> rt, std::uint64_t id, Strand strand);
  const Strand& strand() const { return *strand_; }
  asio::cancellation_signal& signal() { return signal_; }
  void finish(TaskOutcome outcome, std::string panic = {});
  // Classifies an escaped exception (or none) and finishes the task.
  void finish_with(const std::exception_ptr& e);

 protected:
  mutable std::mutex mu_;
  std::optional<TaskOutcome> outcome_;
  std::string panic_;

 private:
  std::string name_;
  std::atomic<bool> cancel_requested_{false};
  WaitQueue<JoinWaiter> waiters_;
  std::weak_ptr<RuntimeCore> rt_;
  std::uint64_t id_ = 0;
  std::optional<Strand> strand_;
  asio::cancellation_signal signal_;  // touched only on strand_
};

template <typename T>
class TaskState final : public TaskCore {
 public:
  using TaskCore::TaskCore;
  void set_value(T v) {
    std::lock_guard<std::mutex> lk(mu_);
    value_.emplace(std::move(v));
  }
  JoinResult<T> take_result() {
    std::lock_guard<std::mutex> lk(mu_);
    JoinResult<T> r;
    r.outcome = outcome_.value_or(TaskOutcome::Cancelled);
    r.panic = panic_;
    if (r.outcome == TaskOutcome::Finished) r.value = std::exchange(value_, std::nullopt);
    return r;
  }

 private:
  std::optional<T> value_;
};

template <>
class TaskState<void> final : public TaskCore {
 public:
  using TaskCore::TaskCore;
  JoinResult<void> take_result() {
    std::lock_guard<std::mutex> lk(mu_);
    JoinResult<void> r;
    r.outcome = outcome_.value_or(TaskOutcome::Cancelled);
    r.panic = panic_;
    return r;
  }
};

// The completion handler of a spawned coroutine. If Asio destroys it without calling
// it (the coroutine's frames were torn down), the task reports Cancelled, so nobody
// waits forever on it.
//
// It carries the task's cancellation slot itself rather than through
// bind_cancellation_slot: with no associated executor, co_spawn's cancellation handler
// keeps no copy of the task's strand in the task's signal, and a join handle that
// outlives the runtime then holds nothing of its io_context.
class TaskCompletion {
 public:
  using cancellation_slot_type = asio::cancellation_slot;

  explicit TaskCompletion(std::shared_ptr<TaskCore> t) : t_(std::move(t)), slot_(t_->signal().slot()) {}
  TaskCompletion(TaskCompletion&& o) noexcept : t_(std::move(o.t_)), slot_(o.slot_) {}
  cancellation_slot_type get_cancellation_slot() const noexcept { return slot_; }
  TaskCompletion& operator=(TaskCompletion&&) = delete;
  ~TaskCompletion() {
    if (t_) t_->finish(TaskOutcome::Cancelled);
  }
  void operator()(std::exception_ptr e) {
    auto t = std::move(t_);
    t->finish_with(e);
  }

 private:
  std::shared_ptr<TaskCore> t_;
  asio::cancellation_slot slot_;
};

template <typename T>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> st, asio::awaitable<T> body) {
  if (st->cancel_requested()) throw_cancelled();
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
  } else {
    st->set_value(co_await std::move(body));
  }
}

template <typename T, typename F>
asio::awaitable<void> run_task_fn(std::shared_ptr<TaskState<T>> st, F f) {
  if (st->cancel_requested()) throw_cancelled();
  if constexpr (std::is_void_v<T>) {
    co_await f();
  } else {
    st->set_value(co_await f());
  }
}

// A unit of blocking work. Destroying it without running it cancels its task.
class BlockingJob {
 public:
  virtual ~BlockingJob() = default;
  virtual void run() = 0;
  // True once nobody wants it run (its task was aborted): a queue may drop it unrun.
  virtual bool abandoned() const { return false; }
};

template <typename R, typename F>
class BlockingTask final : public BlockingJob {
 public:
  BlockingTask(std::shared_ptr<TaskState<R>> st, F f) : st_(std::move(st)), f_(std::move(f)) {}
  ~BlockingTask() override {
    if (st_) st_->finish(TaskOutcome::Cancelled);
  }
  bool abandoned() const override { return st_ && st_->cancel_requested(); }
  void run() override {
    auto st = std::move(st_);
    if (st->cancel_requested()) {
      st->finish(TaskOutcome::Cancelled);
      return;
    }
    try {
      if constexpr (std::is_void_v<R>) {
        f_();
      } else {
        st->set_value(f_());
      }
      st->finish(TaskOutcome::Finished);
    } catch (...) {
      st->finish_with(std::current_exception());
    }
  }

 private:
  std::shared_ptr<TaskState<R>> st_;
  F f_;
};

class RuntimeCore : public std::enable_shared_from_this<RuntimeCore> {
 public:
  explicit RuntimeCore(RuntimeOptions opts);
  ~RuntimeCore();

  void start_workers();
  void shutdown();
  bool stopped() const;
  asio::io_context& io() { return *io_; }
  std::size_t live_tasks() const;
  // The names of the tasks still running, for diagnostics and for tests that find a leak.
  std::vector<std::string> live_task_names() const;

  // Registers the task and runs `launch(strand)` unless the runtime has shut down. The
  // task runs on `strand`, or on a strand of its own.
  template <typename F>
  bool start_task(const std::shared_ptr<TaskCore>& t, const std::optional<TaskCore::Strand>& strand, F&& launch) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stopped_) return false;
      const std::uint64_t id = ++next_id_;
      tasks_.emplace(id, t);
      t->attach(weak_from_this(), id, strand ? *strand : asio::make_strand(*io_));
    }
    // Launch outside the lock: the new task may start running inside this call and
    // spawn tasks of its own. Once registered, shutdown waits for it, so the gap is safe.
    launch(t->strand());
    return true;
  }
  void task_done(std::uint64_t id);
  bool submit_blocking(std::unique_ptr<BlockingJob> job);
  bool submit_blocking(const BlockingLane& lane, std::unique_ptr<BlockingJob> job);
  bool submit_thread(std::unique_ptr<BlockingJob> job);

 private:
  void worker_main();
  void shut_down_now();

  RuntimeOptions opts_;
  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::unique_ptr<BlockingPool> pool_;
  std::unique_ptr<BlockingPool> threads_;  // one thread a job, ending with it
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<BlockingPool>> lanes_;  // under mu_; never removed
  std::condition_variable cv_;
  bool stopped_ = false;
  bool shutdown_started_ = false;
  bool shutdown_done_ = false;
  bool leak_io_ = false;
  std::uint64_t next_id_ = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<TaskCore>> tasks_;
  std::vector<std::thread> workers_;
  std::size_t workers_exited_ = 0;
};

asio::awaitable<std::size_t> first_of_cores(std::vector<std::shared_ptr<TaskCore>> cores);

}  // namespace detail

// The runtime's io_context executor (for sockets, timers and pipes the tasks create).
// Valid while any handle exists; its work stops running once the runtime has shut down.
asio::any_io_executor executor_of(const RuntimeHandle& runtime);
// A new strand on the runtime's io_context, for spawn_on. Needs a non-empty handle.
asio::strand<asio::io_context::executor_type> make_strand(const RuntimeHandle& runtime);


// The handle of a spawned task. Dropping it detaches the task (it keeps running).
template <typename T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

  bool valid() const { return st_ != nullptr; }
  bool is_finished() const { return st_ && st_->is_finished(); }
  // Requests cancellation; the task sees it at its current or next wait.
  void abort() const {
    if (st_) st_->request_cancel();
  }
  // A handle that can only do that, for code that keeps a task to stop it later.
  AbortHandle abort_handle() const { return AbortHandle(st_); }

  // Waits for the task's end and hands out its outcome (a value only to the first join).
  asio::awaitable<JoinResult<T>> join() const { return join_impl(st_); }
  // Waits for the task's end without taking its result.
  asio::awaitable<void> wait() const { return wait_impl(st_); }

  JoinResult<T> blocking_join() const {
    st_->blocking_wait();
    return st_->take_result();
  }
  // As blocking_join, giving up after `timeout` (nullopt: still running).
  std::optional<JoinResult<T>> blocking_join_for(std::chrono::steady_clock::duration timeout) const {
    if (!st_->blocking_wait_until(std::chrono::steady_clock::now() + timeout)) return std::nullopt;
    return st_->take_result();
  }

  std::shared_ptr<detail::TaskCore> core() const { return st_; }

 private:
  static asio::awaitable<JoinResult<T>> join_impl(std::shared_ptr<detail::TaskState<T>> st) {
    co_await st->async_wait(asio::use_awaitable);
    co_return st->take_result();
  }
  static asio::awaitable<void> wait_impl(std::shared_ptr<detail::TaskState<T>> st) {
    co_await st->async_wait(asio::use_awaitable);
  }

  std::shared_ptr<detail::TaskState<T>> st_;
};

using Strand = asio::strand<asio::io_context::executor_type>;

namespace detail {
template <typename T>
JoinHandle<T> spawn_impl(const RuntimeHandle& rt, const std::optional<Strand>& strand, asio::awaitable<T> body,
                         std::string name) {
  auto st = std::make_shared<TaskState<T>>(std::move(name));
  bool started = rt.core() && rt.core()->start_task(st, strand, [&](const Strand& s) {
    asio::co_spawn(s, run_task<T>(st, std::move(body)), TaskCompletion(st));
  });
  if (!started) st->finish(TaskOutcome::Cancelled);
  return JoinHandle<T>(st);
}

template <typename F>
auto spawn_fn_impl(const RuntimeHandle& rt, const std::optional<Strand>& strand, F f, std::string name) {
  using T = typename std::invoke_result_t<F&>::value_type;
  auto st = std::make_shared<TaskState<T>>(std::move(name));
  bool started = rt.core() && rt.core()->start_task(st, strand, [&](const Strand& s) {
    asio::co_spawn(s, run_task_fn<T, F>(st, std::move(f)), TaskCompletion(st));
  });
  if (!started) st->finish(TaskOutcome::Cancelled);
  return JoinHandle<T>(st);
}
}  // namespace detail

// Runs `body` as a task on the runtime, on a strand of its own. `name` identifies it in
// the panic event.
template <typename T>
JoinHandle<T> spawn(const RuntimeHandle& rt, asio::awaitable<T> body, std::string name = {}) {
  return detail::spawn_impl<T>(rt, std::nullopt, std::move(body), std::move(name));
}

// As above, from a callable returning an awaitable. The callable (and what it captures)
// lives as long as the task, so a capturing lambda coroutine is safe here.
template <typename F, typename = std::enable_if_t<std::is_invocable_v<F&>>>
auto spawn(const RuntimeHandle& rt, F f, std::string name = {}) {
  return detail::spawn_fn_impl(rt, std::nullopt, std::move(f), std::move(name));
}

// Runs the task on the given strand, so that it never runs at the same time as the other
// tasks on that strand. Tasks that share an object which is not thread-safe (a TLS
// stream used by a reading and a writing task) belong on one strand.
template <typename T>
JoinHandle<T> spawn_on(const RuntimeHandle& rt, const Strand& strand, asio::awaitable<T> body, std::string name = {}) {
  return detail::spawn_impl<T>(rt, strand, std::move(body), std::move(name));
}

template <typename F, typename = std::enable_if_t<std::is_invocable_v<F&>>>
auto spawn_on(const RuntimeHandle& rt, const Strand& strand, F f, std::string name = {}) {
  return detail::spawn_fn_impl(rt, strand, std::move(f), std::move(name));
}

namespace detail {
// Hands the job for `f` to `submit` unless the runtime has shut down; the job's
// destructor reports Cancelled for one that is never run.
template <typename F, typename Submit>
auto spawn_blocking_with(const RuntimeHandle& rt, F f, std::string name, Submit submit) {
  using R = std::invoke_result_t<F&>;
  auto st = std::make_shared<TaskState<R>>(std::move(name));
  JoinHandle<R> h(st);
  auto job = std::make_unique<BlockingTask<R, F>>(st, std::move(f));
  if (!rt.core() || rt.core()->stopped()) return h;
  submit(*rt.core(), std::move(job));
  return h;
}
}  // namespace detail

// Runs a blocking function on the blocking pool. abort() prevents a job that has not
// started yet from running; a running job is not interrupted.
template <typename F>
auto spawn_blocking(const RuntimeHandle& rt, F f, std::string name = {}) {
  return detail::spawn_blocking_with(rt, std::move(f), std::move(name), [](detail::RuntimeCore& core, auto job) {
    core.submit_blocking(std::move(job));
  });
}

// As above, on the lane's own threads (BlockingLane): the job waits only for jobs of its
// own lane.
template <typename F>
auto spawn_blocking(const RuntimeHandle& rt, const BlockingLane& lane, F f, std::string name = {}) {
  return detail::spawn_blocking_with(rt, std::move(f), std::move(name), [&lane](detail::RuntimeCore& core, auto job) {
    core.submit_blocking(lane, std::move(job));
  });
}

// Runs a blocking function on a new thread of its own, which ends with it: for work that
// lasts as long as a session (a loop over a queue) and must never wait for a pool. The
// runtime's shutdown waits for it as for the pool's jobs.
template <typename F>
auto spawn_thread(const RuntimeHandle& rt, F f, std::string name = {}) {
  return detail::spawn_blocking_with(rt, std::move(f), std::move(name), [](detail::RuntimeCore& core, auto job) {
    core.submit_thread(std::move(job));
  });
}

// Waits until one of the tasks has ended (however it ended) and returns its index. When
// several have ended, the one reported is chosen from a random starting point. Cancels
// none of them.
template <typename... Ts>
asio::awaitable<std::size_t> first_of(const JoinHandle<Ts>&... handles) {
  static_assert(sizeof...(Ts) > 0, "first_of needs at least one handle");
  return detail::first_of_cores({handles.core()...});
}

template <typename T>
asio::awaitable<std::size_t> first_of(const std::vector<JoinHandle<T>>& handles) {
  std::vector<std::shared_ptr<detail::TaskCore>> cores;
  cores.reserve(handles.size());
  for (const auto& h : handles) cores.push_back(h.core());
  return detail::first_of_cores(std::move(cores));
}

}  // namespace qm::rt
