#pragma once
// How a connect task is started, named without the runtime's definition or Asio: the app
// creator, the watcher and main pass starters around; only connect_task.cpp runs one.

#include <functional>

#include "client/native/app/ui_state.hpp"

namespace qm::rt {
class RuntimeHandle;
}

namespace qm::native {

// Starts one connect task on the runtime with its own copy of the request and drops
// the join handle. The broker client provides the real one.
using ConnectTaskStarter =
    std::function<void(ConnectRequest request, UiStateHandle ui, const rt::RuntimeHandle& runtime)>;

// The watcher's starter: spawns connect_task with the default services and drops the
// join handle.
ConnectTaskStarter connect_task_starter();

}  // namespace qm::native
