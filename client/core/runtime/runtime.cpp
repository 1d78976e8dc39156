#include "client/core/runtime/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <deque>
#include <random>

#include "client/core/base/log.hpp"

namespace qm::rt {

namespace {
using Clock = std::chrono::steady_clock;
constexpr std::string_view kLogTarget = "quillmarsh_client_core";

// The runtime whose worker is running on this thread, if any; lets shutdown() notice
// that it was called from a task and must not wait for itself. Thread-locals are reached
// only through functions that are never inlined: clang caches a thread-local's address
// across a coroutine's suspension, and a task resumed on the other worker would then use
// the first worker's copy.
[[gnu::noinline]] const detail::RuntimeCore*& tl_worker_of() {
  thread_local const detail::RuntimeCore* worker_of = nullptr;
  return worker_of;
}

std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }
}  // namespace

bool is_cancellation(const std::exception& e) {
  const auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  return se != nullptr && se->code() == asio::error::operation_aborted;
}

bool is_cancellation(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return is_cancellation(ex);
  } catch (...) {
    return false;
  }
}

void throw_cancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

namespace detail {

// ---------------------------------------------------------------------------------------
// TaskCore

bool TaskCore::is_finished() const {
  std::lock_guard<std::mutex> lk(mu_);
  return outcome_.has_value();
}

void TaskCore::request_cancel() {
  cancel_requested_.store(true, std::memory_order_release);
  // The runtime's state must outlive the post: it owns the io_context the strand uses.
  auto rt = rt_.lock();
  if (!rt) return;
  std::optional<Strand> strand;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (outcome_ || !strand_) return;
    strand = strand_;
  }
  // The signal belongs to the task's strand: emitting anywhere else would race with the
  // coroutine installing and clearing its cancellation handlers.
  asio::post(*strand, [self = shared_from_this()] { self->signal_.emit(asio::cancellation_type::terminal); });
}

bool TaskCore::add_waiter(const std::shared_ptr<JoinWaiter>& w) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!outcome_) {
      waiters_.push(w);
      return true;
    }
  }
  w->complete({});
  return false;
}

void TaskCore::cancel_waiter(JoinWaiter& w) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!waiters_.remove(w)) return;
  }
  w.complete(asio::error::operation_aborted);
}

void TaskCore::blocking_wait() {
  auto w = std::make_shared<BlockingWaiter<NoPayload>>();
  if (add_waiter(w)) w->wait();
}

bool TaskCore::blocking_wait_until(Clock::time_point deadline) {
  auto w = std::make_shared<BlockingWaiter<NoPayload>>();
  if (!add_waiter(w)) return true;
  if (w->wait_until(deadline)) return true;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (waiters_.remove(*w)) return false;
  }
  // Completed while we gave up: the task has ended.
  w->wait();
  return true;
}

void TaskCore::attach(std::weak_ptr<RuntimeCore> rt, std::uint64_t id, Strand strand) {
  std::lock_guard<std::mutex> lk(mu_);
  rt_ = std::move(rt);
  id_ = id;
  strand_.emplace(std::move(strand));
}

void TaskCore::finish(TaskOutcome outcome, std::string panic) {
  std::vector<std::shared_ptr<JoinWaiter>> waiters;
  std::weak_ptr<RuntimeCore> rt;
  std::uint64_t id = 0;
  std::optional<Strand> strand;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (outcome_) return;
    outcome_ = outcome;
    panic_ = std::move(panic);
    waiters = waiters_.take_all();
    rt = rt_;
    id = id_;
    // A join handle may outlive the runtime; the strand must not outlive its io_context.
    strand.swap(strand_);
  }
  strand.reset();
  for (auto& w : waiters) w->complete({});
  if (auto core = rt.lock()) core->task_done(id);
}

void TaskCore::finish_with(const std::exception_ptr& e) {
  if (!e) {
    finish(TaskOutcome::Finished);
    return;
  }
  if (cancel_requested() && is_cancellation(e)) {
    finish(TaskOutcome::Cancelled);
    return;
  }
  std::string what = describe(e);
  log::panic_event(name_.empty() ? std::string_view("async task") : std::string_view(name_), what);
  finish(TaskOutcome::Panicked, std::move(what));
}

// ---------------------------------------------------------------------------------------
// BlockingPool: threads started on demand up to a bound, ending after a while idle. They
// are detached and share the pool's state, so a job still running after shutdown gave up
// waiting for it touches nothing that was freed. The shared pool, each lane and the
// dedicated threads (no bound, no idle time) are each one of these.

class BlockingPool {
 public:
  BlockingPool(std::string thread_name, std::size_t max_threads, std::chrono::milliseconds idle_for)
      : s_(std::make_shared<Shared>()) {
    s_->thread_name = thread_name.substr(0, 15);
    s_->max_threads = std::max<std::size_t>(1, max_threads);
    s_->idle_for = idle_for;
  }

  bool submit(std::unique_ptr<BlockingJob> job) {
    bool start_thread = false;
    std::deque<std::unique_ptr<BlockingJob>> dropped;  // destroyed outside the lock: they finish their tasks
    {
      std::lock_guard<std::mutex> lk(s_->m);
      if (s_->stopped) return false;  // `job` is destroyed below: its task reports Cancelled
      // Jobs given up while every thread is held (by jobs that hang) would pile up.
      for (auto it = s_->jobs.begin(); it != s_->jobs.end();) {
        if ((*it)->abandoned()) {
          dropped.push_back(std::move(*it));
          it = s_->jobs.erase(it);
        } else {
          ++it;
        }
      }
      s_->jobs.push_back(std::move(job));
      if (s_->idle >= s_->jobs.size()) {
        s_->cv.notify_one();
      } else if (s_->threads < s_->max_threads) {
        ++s_->threads;
        start_thread = true;
      }
    }
    if (start_thread) {
      try {
        std::thread(&BlockingPool::worker, s_).detach();
      } catch (const std::system_error&) {
        std::lock_guard<std::mutex> lk(s_->m);
        --s_->threads;
        // With no thread left to take it, the job would wait for good: it is dropped.
        if (s_->threads == 0) {
          for (auto& j : s_->jobs) dropped.push_back(std::move(j));
          s_->jobs.clear();
        }
      }
    }
    return true;
  }

  // Drops the jobs that have not started and waits until the running ones have ended.
  bool shutdown(Clock::time_point deadline) {
    std::deque<std::unique_ptr<BlockingJob>> dropped;
    std::unique_lock<std::mutex> lk(s_->m);
    s_->stopped = true;
    dropped.swap(s_->jobs);
    s_->cv.notify_all();
    const bool ended = s_->exit_cv.wait_until(lk, deadline, [&] { return s_->threads == 0; });
    lk.unlock();
    dropped.clear();
    return ended;
  }

 private:
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::condition_variable exit_cv;
    std::deque<std::unique_ptr<BlockingJob>> jobs;
    std::size_t threads = 0;
    std::size_t idle = 0;
    std::size_t max_threads = 1;
    std::chrono::milliseconds idle_for{0};
    std::string thread_name;
    bool stopped = false;
  };

  static void worker(std::shared_ptr<Shared> s) {
    name_thread(s->thread_name.c_str());
    std::unique_lock<std::mutex> lk(s->m);
    for (;;) {
      ++s->idle;
      const bool woke = s->cv.wait_for(lk, s->idle_for, [&] { return s->stopped || !s->jobs.empty(); });
      --s->idle;
      if (s->stopped || !woke) break;
      auto job = std::move(s->jobs.front());
      s->jobs.pop_front();
      lk.unlock();
      job->run();
      job.reset();
      lk.lock();
    }
    --s->threads;
    s->exit_cv.notify_all();
  }

  std::shared_ptr<Shared> s_;
};

constexpr std::chrono::milliseconds kPoolIdleFor{10000};

// ---------------------------------------------------------------------------------------
// RuntimeCore

RuntimeCore::RuntimeCore(RuntimeOptions opts)
    : opts_(opts),
      io_(std::make_unique<asio::io_context>(Runtime::kWorkerThreads)),
      pool_(std::make_unique<BlockingPool>("qm-rt-blocking", opts.max_blocking_threads, kPoolIdleFor)),
      threads_(std::make_unique<BlockingPool>("qm-rt-thread", SIZE_MAX, std::chrono::milliseconds(0))) {
  guard_.emplace(io_->get_executor());
}

RuntimeCore::~RuntimeCore() {
  guard_.reset();
  // A task that never unwound (it ignored its cancellation past the grace period) may
  // be parked in a primitive that could still wake it, or queued in the io_context:
  // destroying the io_context under it is not safe, so it is kept for good.
  if (leak_io_ && !tasks_.empty()) {
    static std::mutex graveyard_mu;
    static std::vector<std::unique_ptr<asio::io_context>> graveyard;
    std::lock_guard<std::mutex> lk(graveyard_mu);
    graveyard.push_back(std::move(io_));
  }
}

void RuntimeCore::start_workers() {
  workers_.reserve(Runtime::kWorkerThreads);
  for (int i = 0; i < Runtime::kWorkerThreads; ++i) {
    workers_.emplace_back([self = shared_from_this()] { self->worker_main(); });
  }
}

void RuntimeCore::worker_main() {
  name_thread("qm-rt-worker");
  tl_worker_of() = this;
  for (;;) {
    // Exceptions from task coroutines are caught by the tasks' completions; anything
    // else escaping a handler is reported and the worker keeps serving.
    try {
      io_->run();
      break;
    } catch (const std::exception& e) {
      log::panic_event("runtime worker", e.what());
    } catch (...) {
      log::panic_event("runtime worker", "unknown exception");
    }
  }
  tl_worker_of() = nullptr;
  std::lock_guard<std::mutex> lk(mu_);
  ++workers_exited_;
  cv_.notify_all();
}

bool RuntimeCore::stopped() const {
  std::lock_guard<std::mutex> lk(mu_);
  return stopped_;
}

std::size_t RuntimeCore::live_tasks() const {
  std::lock_guard<std::mutex> lk(mu_);
  return tasks_.size();
}

std::vector<std::string> RuntimeCore::live_task_names() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<std::string> names;
  names.reserve(tasks_.size());
  for (const auto& [id, task] : tasks_) names.push_back(task->name().empty() ? "async task" : task->name());
  return names;
}

void RuntimeCore::task_done(std::uint64_t id) {
  std::lock_guard<std::mutex> lk(mu_);
  tasks_.erase(id);
  cv_.notify_all();
}

bool RuntimeCore::submit_blocking(std::unique_ptr<BlockingJob> job) {
  if (stopped()) return false;
  return pool_->submit(std::move(job));
}

bool RuntimeCore::submit_blocking(const BlockingLane& lane, std::unique_ptr<BlockingJob> job) {
  BlockingPool* pool = nullptr;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopped_) return false;
    auto& slot = lanes_[lane.name];
    if (!slot) slot = std::make_unique<BlockingPool>(lane.name, lane.max_threads, kPoolIdleFor);
    pool = slot.get();  // lanes live as long as the runtime's state
  }
  return pool->submit(std::move(job));
}

bool RuntimeCore::submit_thread(std::unique_ptr<BlockingJob> job) {
  if (stopped()) return false;
  return threads_->submit(std::move(job));
}

void RuntimeCore::shutdown() {
  const bool on_worker = tl_worker_of() == this;
  {
    std::unique_lock<std::mutex> lk(mu_);
    if (shutdown_started_) {
      // A second caller returns once the first has finished (a task cannot wait for it).
      if (!on_worker) cv_.wait(lk, [&] { return shutdown_done_; });
      return;
    }
    shutdown_started_ = true;
    stopped_ = true;
  }
  if (on_worker) {
    // Called from a task: it cannot wait for the tasks (its own among them) nor join
    // its own worker, so a helper thread does the waiting.
    std::thread([self = shared_from_this()] { self->shut_down_now(); }).detach();
    return;
  }
  shut_down_now();
}

void RuntimeCore::shut_down_now() {
  std::vector<std::shared_ptr<TaskCore>> live;
  {
    std::lock_guard<std::mutex> lk(mu_);
    live.reserve(tasks_.size());
    for (auto& kv : tasks_) live.push_back(kv.second);
  }
  for (auto& t : live) t->request_cancel();
  live.clear();

  const auto deadline = Clock::now() + opts_.shutdown_grace;
  bool tasks_ended = false;
  {
    std::unique_lock<std::mutex> lk(mu_);
    tasks_ended = cv_.wait_until(lk, deadline, [&] { return tasks_.empty(); });
  }

  guard_.reset();
  io_->stop();
  // No lane is added once stopped_ is set, so the list is complete.
  std::vector<BlockingPool*> pools{pool_.get(), threads_.get()};
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& [name, lane] : lanes_) pools.push_back(lane.get());
  }
  bool pool_ended = true;
  for (BlockingPool* p : pools) pool_ended = p->shutdown(deadline) && pool_ended;

  bool workers_ended = false;
  {
    std::unique_lock<std::mutex> lk(mu_);
    const auto worker_deadline = std::max(deadline, Clock::now() + std::chrono::seconds(1));
    workers_ended = cv_.wait_until(lk, worker_deadline, [&] { return workers_exited_ == workers_.size(); });
  }
  for (auto& w : workers_) {
    if (workers_ended) {
      w.join();
    } else {
      w.detach();
    }
  }

  std::size_t stuck = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    stuck = tasks_.size();
    if (!tasks_ended || !workers_ended) leak_io_ = true;
  }
  if (stuck > 0) log::warn(kLogTarget, "runtime shutdown left tasks running", {{"tasks", stuck}});
  if (!pool_ended) log::warn(kLogTarget, "runtime shutdown left blocking jobs running");

  std::lock_guard<std::mutex> lk(mu_);
  shutdown_done_ = true;
  cv_.notify_all();
}

// ---------------------------------------------------------------------------------------
// first_of

namespace {

// One wait over several tasks: the first task to end (or a cancellation) completes it
// and unregisters the rest.
class AnyWait {
 public:
  using Done = Waiter<NoPayload>;

  explicit AnyWait(std::shared_ptr<Done> done) : done_(std::move(done)) {}

  bool fired() {
    std::lock_guard<std::mutex> lk(m_);
    return fired_;
  }

  bool add(const std::shared_ptr<TaskCore>& core, const std::shared_ptr<TaskCore::JoinWaiter>& node) {
    std::lock_guard<std::mutex> lk(m_);
    if (fired_) return false;
    regs_.emplace_back(core, node);
    return true;
  }

  void fire(error_code ec) {
    std::vector<std::pair<std::shared_ptr<TaskCore>, std::shared_ptr<TaskCore::JoinWaiter>>> regs;
    std::shared_ptr<Done> done;
    {
      std::lock_guard<std::mutex> lk(m_);
      if (fired_) return;
      fired_ = true;
      regs.swap(regs_);
      done = std::move(done_);
    }
    for (auto& [core, node] : regs) core->cancel_waiter(*node);
    done->complete(ec);
  }

  void cancel_waiter(Done&) { fire(asio::error::operation_aborted); }

 private:
  std::mutex m_;
  bool fired_ = false;
  std::shared_ptr<Done> done_;
  std::vector<std::pair<std::shared_ptr<TaskCore>, std::shared_ptr<TaskCore::JoinWaiter>>> regs_;
};

class ForwardWaiter final : public TaskCore::JoinWaiter {
 public:
  explicit ForwardWaiter(std::shared_ptr<AnyWait> any) : any_(std::move(any)) {}
  void complete(error_code ec) override {
    // A registration withdrawn by fire() itself completes too; the wait is decided by
    // then, so that fire() does nothing.
    if (auto any = std::move(any_)) any->fire(ec);
  }

 private:
  std::shared_ptr<AnyWait> any_;
};

template <typename Token>
auto async_wait_any(const std::vector<std::shared_ptr<TaskCore>>& cores, Token&& token) {
  return asio::async_initiate<Token, void(error_code)>(
      [](auto handler, const std::vector<std::shared_ptr<TaskCore>>* list) {
        using H = std::decay_t<decltype(handler)>;
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto done = std::make_shared<AsyncWaiter<H, NoPayload>>(std::move(handler),
                                                                asio::any_io_executor(asio::system_executor()));
        auto any = std::make_shared<AnyWait>(done);
        for (const auto& core : *list) {
          auto node = std::make_shared<ForwardWaiter>(any);
          if (!any->add(core, node)) break;
          if (!core->add_waiter(node)) break;  // that task has ended: the wait is decided
          if (any->fired()) {
            core->cancel_waiter(*node);
            break;
          }
        }
        hook_cancellation(slot, any, done);
      },
      token, &cores);
}

[[gnu::noinline]] std::size_t random_index(std::size_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

}  // namespace

asio::awaitable<std::size_t> first_of_cores(std::vector<std::shared_ptr<TaskCore>> cores) {
  if (cores.empty()) throw std::invalid_argument("first_of needs at least one task");
  for (const auto& c : cores) {
    if (!c) throw std::invalid_argument("first_of given an empty join handle");
  }
  for (;;) {
    const std::size_t n = cores.size();
    const std::size_t start = random_index(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t k = (start + i) % n;
      if (cores[k]->is_finished()) co_return k;
    }
    co_await async_wait_any(cores, asio::use_awaitable);
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Runtime

void AbortHandle::abort() const {
  if (task_) task_->request_cancel();
}

bool AbortHandle::is_finished() const { return task_ && task_->is_finished(); }

bool RuntimeHandle::is_shut_down() const { return !core_ || core_->stopped(); }

std::size_t RuntimeHandle::live_tasks() const { return core_ ? core_->live_tasks() : 0; }

std::vector<std::string> RuntimeHandle::live_task_names() const {
  return core_ ? core_->live_task_names() : std::vector<std::string>{};
}

asio::any_io_executor executor_of(const RuntimeHandle& runtime) {
  if (!runtime.core()) return asio::any_io_executor();
  return runtime.core()->io().get_executor();
}

asio::strand<asio::io_context::executor_type> make_strand(const RuntimeHandle& runtime) {
  if (!runtime.core()) throw std::logic_error("make_strand on an empty runtime handle");
  return asio::make_strand(runtime.core()->io());
}

Runtime::Runtime() : Runtime(RuntimeOptions{}) {}

Runtime::Runtime(RuntimeOptions opts) : core_(std::make_shared<detail::RuntimeCore>(opts)) { core_->start_workers(); }

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() { core_->shutdown(); }

}  // namespace qm::rt
