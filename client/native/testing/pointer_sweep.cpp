/*
 * Moves the pointer from a background thread with its own X connection and stamps the time after
 * each motion is sent. Construction starts the thread, and stopping sets an atomic flag and joins
 * it. A mutex guards the stamps, so they can be read while the motion goes on.
 */
#include "client/native/testing/pointer_sweep.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>

namespace qm::native::test {

PointerSweep::PointerSweep(std::string display, int x0, int x1, int y)
    : thread_([this, display = std::move(display), x0, x1, y] { run(display, x0, x1, y); }) {}

PointerSweep::~PointerSweep() { stop(); }

void PointerSweep::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::vector<std::chrono::steady_clock::time_point> PointerSweep::times() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return times_;
}

std::chrono::steady_clock::duration PointerSweep::widest_pause(std::chrono::steady_clock::time_point from,
                                                              std::chrono::steady_clock::time_point to) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto widest = std::chrono::steady_clock::duration::zero();
  // The window's edges count as well: motions at 10, 20 and 90 between 0 and 100 give 70, and no
  // motion gives the full 100.
  auto previous = from;
  for (const auto t : times_) {
    if (t <= from) continue;
    if (t >= to) break;
    widest = std::max(widest, t - previous);
    previous = t;
  }
  return std::max(widest, to - previous);
}

void PointerSweep::run(const std::string& name, int x0, int x1, int y) {
  Display* d = XOpenDisplay(name.c_str());
  if (d == nullptr) return;
  for (int x = x0, step = 3; !stop_; x += step) {
    // With x0 = 0 and x1 = 10 the positions run 0, 3, 6, 9, 12, 9, down to 0 and up again.
    if ((step > 0 && x >= x1) || (step < 0 && x <= x0)) step = -step;
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XFlush(d);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      times_.push_back(std::chrono::steady_clock::now());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(8));
  }
  XCloseDisplay(d);
}

}  // namespace qm::native::test
