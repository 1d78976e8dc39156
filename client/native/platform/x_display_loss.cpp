#include "client/native/platform/x_display_loss.hpp"

#include "client/core/base/log.hpp"

#include <X11/Xlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qm::platform {

namespace {

constexpr std::string_view kLogTarget = "quillmarsh_client::display";

int on_display_lost(Display* d) {
  const int err = errno;
  static std::atomic<bool> ending{false};
  if (!ending.exchange(true)) {
    const char* name = d != nullptr ? DisplayString(d) : nullptr;
    log::error(kLogTarget, "X display connection lost, exiting",
               {{"display", std::string(name != nullptr ? name : "")},
                // Xlib reports a connection the server closed as EAGAIN.
                {"error", std::string(err != 0 && err != EAGAIN ? std::strerror(err) : "closed by the server")}});
    (void)log::flush(log::kExitFlushBound);
    std::_Exit(kDisplayLostExitCode);
  }
  // Another thread saw the loss first and is ending the process; it must not return
  // into Xlib, which would exit() here.
  for (;;) ::pause();
}

}  // namespace

void install_display_loss_exit() {
  // A handler that never returns, so Xlib's exit() is never reached.
  XSetIOErrorHandler(on_display_lost);
}

}  // namespace qm::platform
