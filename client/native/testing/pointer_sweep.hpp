#pragma once
// The operator's hand on the pointer, for tests of a window's response while something
// else goes on: XTest motion to and fro along a row of the screen every few
// milliseconds, from a thread of its own, each motion's time noted.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::native::test {

class PointerSweep {
 public:
  // Moves between x0 and x1 (screen pixels) along row y of `display`, 3 pixels a step.
  PointerSweep(std::string display, int x0, int x1, int y);
  ~PointerSweep();
  PointerSweep(const PointerSweep&) = delete;
  PointerSweep& operator=(const PointerSweep&) = delete;

  void stop();
  // When each motion was made, oldest first.
  std::vector<std::chrono::steady_clock::time_point> times() const;
  // The longest stretch within [from, to) with no motion (the sweep's own thread held
  // up), to tell a window's delay from the sweep's.
  std::chrono::steady_clock::duration widest_pause(std::chrono::steady_clock::time_point from,
                                                   std::chrono::steady_clock::time_point to) const;

 private:
  void run(const std::string& display, int x0, int x1, int y);

  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  std::thread thread_;
};

}  // namespace qm::native::test
