/*
 * Polls UiState from a detached thread and hands a newly seen ConnectRequest to the starter, with
 * spawned_ as the latch between polls.
 */
#include "client/native/app/connect_watcher.hpp"

#include <stdexcept>
#include <system_error>
#include <thread>

#include "client/native/app/panic.hpp"

namespace qm::native {

void ConnectRequestWatcher::poll_once() {
  std::optional<ConnectRequest> copy;
  {
    std::lock_guard lock(ui_->mutex);
    // Copied so that the starter runs with the mutex released; the task it starts locks UiState
    // itself.
    if (const auto* req = std::get_if<ConnectRequest>(&ui_->value)) copy = *req;
  }
  if (!copy) {
    spawned_ = false;
    return;
  }
  // The request stays in UiState while its task works, so without this latch the next poll would
  // start a second task.
  if (spawned_) return;
  start_(std::move(*copy), ui_, runtime_);
  spawned_ = true;
}

void start_connect_request_watcher(rt::RuntimeHandle runtime, UiStateHandle ui, ConnectTaskStarter start,
                                   std::function<void()> polled) {
  try {
    spawn_detached("connect-request watcher",
                   [w = ConnectRequestWatcher(std::move(runtime), std::move(ui), std::move(start)),
                    polled = std::move(polled)]() mutable {
                     for (;;) {
                       std::this_thread::sleep_for(kConnectWatcherPoll);
                       w.poll_once();
                       if (polled) polled();
                     }
                   });
  } catch (const std::system_error& e) {
    throw std::runtime_error(std::string("failed to spawn thread: ") + e.what());
  }
}

}  // namespace qm::native
