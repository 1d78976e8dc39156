#pragma once
// Blocking jobs that wait until the test lets them go (at the latest when this goes):
// the threads of a pool or a lane held, as jobs hung in a dead folder or resolver hold
// them.

#include <atomic>
#include <cstddef>
#include <latch>
#include <memory>
#include <utility>
#include <vector>

#include "client/core/runtime/runtime.hpp"

namespace qm::testing {

class HeldThreads {
 public:
  HeldThreads() = default;
  HeldThreads(const HeldThreads&) = delete;
  HeldThreads& operator=(const HeldThreads&) = delete;
  ~HeldThreads() { release(); }

  // Starts `n` jobs through `spawn_one(job)` (which returns the job's JoinHandle) and
  // returns once every one of them runs.
  template <typename Spawn>
  void hold(std::size_t n, Spawn spawn_one) {
    std::latch started(static_cast<std::ptrdiff_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
      jobs_.push_back(spawn_one([latch = latch_, &started] {
        started.count_down();
        latch->wait();
      }));
    }
    started.wait();
  }

  // Every thread of the runtime's shared blocking pool (its default bound).
  void hold_shared_pool(const rt::RuntimeHandle& runtime) {
    hold(rt::RuntimeOptions{}.max_blocking_threads,
         [&](auto job) { return rt::spawn_blocking(runtime, std::move(job), "held"); });
  }

  void release() {
    if (!released_.exchange(true)) latch_->count_down();
  }

  const std::vector<rt::JoinHandle<void>>& jobs() const { return jobs_; }

 private:
  // Shared with the jobs, which may still be waking when this has gone.
  std::shared_ptr<std::latch> latch_ = std::make_shared<std::latch>(1);
  std::atomic<bool> released_{false};
  std::vector<rt::JoinHandle<void>> jobs_;
};

}  // namespace qm::testing
