#pragma once
// The runtime's handles without Asio (runtime.hpp has the tasks): the runtime itself,
// the reference to it that records carry to where tasks are spawned, and a task's abort
// handle. GUI code that only passes them on needs nothing more.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qm::rt {

namespace detail {
class RuntimeCore;
class TaskCore;
}  // namespace detail

struct RuntimeOptions {
  // How long shutdown waits for cancelled tasks and running blocking jobs to end before
  // it stops the workers anyway. Only a task that ignores cancellation (a busy loop, a
  // blocking call on a worker) ever uses it up.
  std::chrono::milliseconds shutdown_grace{5000};
  // Upper bound of the blocking pool; threads are started on demand and end when idle.
  std::size_t max_blocking_threads = 16;
};

// A pool of threads of its own for one kind of blocking work (spawn_blocking with a
// lane): jobs of that kind never queue behind the shared pool's, and when they hang (a
// dead resolver, a stuck spooler) they hold at most `max_threads` threads, nothing else.
// The runtime starts a lane's threads on first use, keyed by `name`, and stops them with
// the blocking pool at shutdown. Declare each lane once, as a constant.
struct BlockingLane {
  const char* name;  // also its threads' name; at most 15 bytes are shown
  std::size_t max_threads;
};

// A cheap, copyable reference to a runtime. Safe to keep and use after the runtime has
// shut down: spawning then does nothing and the returned handle reports Cancelled.
class RuntimeHandle {
 public:
  RuntimeHandle() = default;

  bool is_shut_down() const;
  // Tasks that have been spawned and not yet ended.
  std::size_t live_tasks() const;
  std::vector<std::string> live_task_names() const;

  // For the spawn functions.
  const std::shared_ptr<detail::RuntimeCore>& core() const { return core_; }

 private:
  friend class Runtime;
  explicit RuntimeHandle(std::shared_ptr<detail::RuntimeCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::RuntimeCore> core_;
};

// The runtime: created once by the application, shut down when it is destroyed.
class Runtime {
 public:
  static constexpr int kWorkerThreads = 2;

  Runtime();
  explicit Runtime(RuntimeOptions opts);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  RuntimeHandle handle() const { return RuntimeHandle(core_); }
  // Cancels every task, waits for them (bounded by the grace period), stops and joins
  // the workers. Idempotent; safe from any thread. Called from a task, it returns at
  // once and a helper thread finishes the job.
  void shutdown();

 private:
  std::shared_ptr<detail::RuntimeCore> core_;
};

// Stops one task (JoinHandle::abort_handle) and tells whether it has ended: for code that
// keeps a task only to stop it later. Empty or repeated aborts do nothing.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskCore> task) : task_(std::move(task)) {}
  void abort() const;
  bool is_finished() const;

 private:
  std::shared_ptr<detail::TaskCore> task_;
};

// Aborts the tasks it holds when it goes, for helpers that must not outlive the task or
// scope that started them however that ends (aborting an ended task does nothing).
class AbortOnExit {
 public:
  AbortOnExit() = default;
  explicit AbortOnExit(AbortHandle task) { add(std::move(task)); }
  AbortOnExit(const AbortOnExit&) = delete;
  AbortOnExit& operator=(const AbortOnExit&) = delete;
  ~AbortOnExit() {
    for (const auto& t : tasks_) t.abort();
  }
  void add(AbortHandle task) { tasks_.push_back(std::move(task)); }

 private:
  std::vector<AbortHandle> tasks_;
};

}  // namespace qm::rt
