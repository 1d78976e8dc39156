// quillmarsh-client: the process entry. Asked for help, it prints the usage text and
// ends. Otherwise it sets up logging (folder, file, filter), the panic hook and the
// start-up event, opens the window and runs it until it closes, then ends without running
// destructors that detached threads might still be using.

#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "client/core/base/log.hpp"
#include "client/native/app/connect_starter.hpp"
#include "client/native/ui/assets.hpp"
#include "client/native/frame/client_app.hpp"
#include "client/native/frame/shell.hpp"
#include "client/native/app/launch.hpp"
#include "client/native/app/memory_policy.hpp"
#include "client/native/app/panic.hpp"
#include "client/native/app/startup_log.hpp"
#include "client/native/app/version.hpp"
#include "client/native/platform/x_display_loss.hpp"

int main(int argc, char** argv) {
  using namespace qm::native;
  release_large_blocks_when_freed();
  // Writes to a closed pipe (players, pickers, sockets) fail with EPIPE instead of
  // killing the process.
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args = process_arguments(argc, argv);
  // Before the log: asking for the usage text opens no window and writes no log file.
  if (help_requested(args)) {
    std::fputs(usage_text(choose_log_dir(read_log_dir_env()).dir).c_str(), stdout);
    return 0;
  }

  setup_startup_logging();
  install_panic_hook();
  qm::platform::install_display_loss_exit();
  emit_startup_event();

  qm::input::ViewportSettings window;
  window.title = std::string(kProductTitle);
  window.inner_size = qm::input::Vec2{520.0f, 700.0f};
  window.min_inner_size = qm::input::Vec2{480.0f, 680.0f};
  RgbaImage logo = decode_logo();
  window.icon = qm::input::IconData{std::move(logo.pixels), logo.width, logo.height};

  auto result = run_native(window, [&](ShellContext& shell) {
    // The window exists and has its icon (SDL keeps its own copy): the decoded logo goes.
    window.icon.reset();
    AppCreation creation;
    creation.args = args;
    creation.start_connect_task = connect_task_starter();
    creation.request_repaint = shell.request_repaint;
    return create_client_app(std::move(creation));
  });
  // The log's last lines are written, unless the disk holds them up past the bound.
  (void)qm::log::flush(qm::log::kExitFlushBound);
  if (!result.ok()) {
    std::fprintf(stderr, "Error: %s\n", qm::log::debug_quote(result.error()).c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  // stdio may hold buffered text.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
