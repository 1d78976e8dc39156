#pragma once
// The connect-request watcher: screens, account tasks and the support-mode launch never
// start a connection themselves; they store a ConnectRequest in UiState, and this
// watcher (a thread of its own polling every 50 ms) starts one connect task each time
// the state is seen entering ConnectRequest. It never writes UiState.

#include <chrono>
#include <functional>

#include "client/core/runtime/runtime_handle.hpp"
#include "client/native/app/connect_starter.hpp"
#include "client/native/app/ui_state.hpp"

namespace qm::native {

inline constexpr std::chrono::milliseconds kConnectWatcherPoll{50};

class ConnectRequestWatcher {
 public:
  ConnectRequestWatcher(rt::RuntimeHandle runtime, UiStateHandle ui, ConnectTaskStarter start)
      : runtime_(std::move(runtime)), ui_(std::move(ui)), start_(std::move(start)) {}

  // One look at UiState: start a task on entry into ConnectRequest, re-arm on any other
  // variant. The lock is held only for the copy.
  void poll_once();
  bool spawned() const { return spawned_; }

 private:
  rt::RuntimeHandle runtime_;
  UiStateHandle ui_;
  ConnectTaskStarter start_;
  bool spawned_ = false;
};

// Runs a watcher on a new detached thread until the process ends. The thread owns its
// handles; the runtime handle stays safe after shutdown (spawning then does nothing).
// A thread that cannot be created is fatal: "failed to spawn thread: ...". `polled`, when
// given, is called after each look (tests wait on it rather than on the clock).
void start_connect_request_watcher(rt::RuntimeHandle runtime, UiStateHandle ui, ConnectTaskStarter start,
                                   std::function<void()> polled = {});

}  // namespace qm::native
