#include "client/native/app/panic.hpp"

#include <cstdlib>

namespace qm::native {

void log_current_exception(std::string_view where) {
  std::exception_ptr e = std::current_exception();
  if (!e) {
    log::panic_event(where, "terminate called without an active exception");
    return;
  }
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::panic_event(where, ex.what());
  } catch (...) {
    log::panic_event(where, "a non-standard exception");
  }
}

void install_panic_hook() {
  std::set_terminate([] {
    log_current_exception("std::terminate");
    // The log's writer gets a short while to write the last lines. End without
    // destructors: detached threads may still be using what they would free.
    (void)log::flush(log::kExitFlushBound);
    std::_Exit(101);
  });
}

}  // namespace qm::native
