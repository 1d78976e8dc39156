#pragma once
// Waiting in a test for what it expects: polled, with a bound against hangs.

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace qm::testing {

// How long a test waits at the most for what it expects: a bound against hangs on a
// loaded machine, never a measure of speed.
inline constexpr std::chrono::milliseconds kEventuallyLimit = std::chrono::seconds(60);

// Polls `ready` until it holds; false once `limit` has passed. It looks again after 1 ms,
// then less and less often, up to every 50 ms (a look may cost a screenshot or a program
// run).
[[nodiscard]] inline bool eventually(const std::function<bool()>& ready,
                                     std::chrono::milliseconds limit = kEventuallyLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto step = std::chrono::milliseconds(1);
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
    step = std::min(step * 2, std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace qm::testing
