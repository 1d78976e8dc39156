#pragma once
// The native application shell: one SDL2 window, Dear ImGui drawn into it by the painter
// chosen for the display (painted_window.hpp: OpenGL with graphics hardware, the CPU
// elsewhere), our window-input bridge in between, and the event loop (frame_loop.hpp) that
// runs the application's per-frame update until the window closes.

#include <functional>
#include <memory>
#include <string>

#include "client/core/base/result.hpp"
#include "client/native/frame/client_app.hpp"
#include "input_bridge/viewport.hpp"

namespace qm::native {

struct ShellContext {
  // Any thread: a frame as soon as the GUI thread gets to its event queue. Requests made
  // before that frame add nothing.
  std::function<void()> request_repaint;
};

using AppCreator = std::function<std::unique_ptr<ClientApp>(ShellContext&)>;

// Runs the window until it closes; `window` is read only to open it, before the app
// creator runs. The app creator is called once before the first frame. On return the app
// has been destroyed (its runtime shut down first). An error is returned when the window
// system or a painter for the window cannot be set up.
Result<void, std::string> run_native(const input::ViewportSettings& window, const AppCreator& create_app);

// Routes SDL's own log output into ours under the target "sdl", at the levels the filter
// lets through.
void bridge_sdl_log();

}  // namespace qm::native
