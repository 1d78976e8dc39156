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
    // The log writes straight to its file descriptor; nothing is left to flush. End
    // without destructors: detached threads may still be using what they would free.
    std::_Exit(101);
  });
}

}  // namespace qm::native
