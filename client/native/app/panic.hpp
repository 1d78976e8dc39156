#pragma once
// Exceptions that escape a thread are the client's panics: they are logged as the panic
// event ("client panic during startup/session runtime", field `panic`) and end only
// that thread. One that reaches std::terminate (the GUI thread, or a thread not started
// through here) is logged the same way before the process ends.

#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "client/core/base/log.hpp"

namespace qm::native {

// The panic event for the exception being handled (inside a catch block).
void log_current_exception(std::string_view where);

// std::set_terminate: log the panic event, then end the process with status 101.
void install_panic_hook();

// Runs `body`, logging an escaped exception as the panic event instead of terminating.
template <typename F>
void run_guarded(std::string_view where, F&& body) noexcept {
  try {
    std::forward<F>(body)();
  } catch (...) {
    log_current_exception(where);
  }
}

// Starts `body` on a detached thread of its own (the platform's default stack size).
// The body must own, through shared handles, everything it touches: the thread may
// outlive every other owner and runs until the process ends.
template <typename F>
void spawn_detached(std::string name, F body) {
  std::thread([name = std::move(name), body = std::move(body)]() mutable { run_guarded(name, body); }).detach();
}

}  // namespace qm::native
