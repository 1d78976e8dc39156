#pragma once
// How a test waits for what a part of the stand-in has seen: the part notifies its
// condition variable whenever something happens, and the waiter looks again then.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace qm::sim {

// Waits until `ready()` holds, looking again whenever `changed` is notified and at least
// every 50 ms (a notification may come between a look and the wait); false when `timeout`
// passed first. `ready` is called without `mutex`, so it may read the part's state through
// its locking accessors.
bool wait_for_change(std::mutex& mutex, std::condition_variable& changed, const std::function<bool()>& ready,
                     std::chrono::milliseconds timeout);

}  // namespace qm::sim
