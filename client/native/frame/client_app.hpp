#pragma once
// The application object the shell runs: it owns the async runtime, the logo texture,
// a handle to UiState and the window flags. Its per-frame update is the only place that
// draws. Dropping it shuts the runtime down, which cancels every task still running.

#include <imgui.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/native/app/connect_starter.hpp"
#include "client/native/session/gui_texture.hpp"
#include "client/native/ui/frame_context.hpp"
#include "client/native/ui/frame_panels.hpp"
#include "client/native/frame/window_mode.hpp"
#include "client/native/session/perf_metrics.hpp"
#include "client/native/app/ui_state.hpp"
#include "client/native/screens/screens.hpp"

namespace qm::rt {
class Runtime;  // runtime.hpp: only the app creator and the destructor need its definition
}

namespace qm::native {

class ClientApp : public FramePanels {
 public:
  ClientApp(std::unique_ptr<rt::Runtime> rt, UiStateHandle ui);
  ~ClientApp();
  ClientApp(const ClientApp&) = delete;
  ClientApp& operator=(const ClientApp&) = delete;

  // The frame's steps, in order: theme, floating windows brought back inside a window that
  // shrank, window mode, logo, header, About, "V1 features", diagnostics, the current
  // screen under the UiState lock and the screen's transition.
  // The next frame comes with input, a task's wake-up, or when something on screen asks
  // for it (ui/next_frame.hpp): a still window builds no frames.
  void update_frame(FrameContext& frame);

  std::unique_ptr<rt::Runtime> runtime;
  std::optional<GuiTexture> logo;
  UiStateHandle ui_state;
  WindowMode applied_window_mode = WindowMode::Windowed;
  WindowModeSwitch mode_switch;
  bool window_switched = true;  // the window has got to applied_window_mode
  // Where "all screens" puts the window; none until the monitor probe is wired in.
  MonitorLayoutProvider monitor_layout = [] { return std::optional<MonitorBounds>(); };

 private:
  ImVec2 last_display_{0.0f, 0.0f};  // the window's size at the last frame

  float header_panel_step(FrameContext& frame);
  void v1_features_step();
  void diagnostics_step(UiScreen noted);
  void screen_step(FrameContext& frame, float top, std::optional<UiState>& next_state);
};

struct AppCreation {
  std::vector<std::string> args;  // the process's arguments, the program path first
  ConnectTaskStarter start_connect_task;
  std::function<void()> request_repaint;
};

// The app creator: the first screen (sign-in, a support-mode launch's request, or the
// ended screen with a rejected launch's reason), the settings, the runtime with two
// workers, the ClientApp and the connect-request watcher thread.
std::unique_ptr<ClientApp> create_client_app(AppCreation creation);

// The support snapshot of the endpoint screen, read from its relay state.
SupportSnapshot support_snapshot(const QelEndpoint& endpoint);

// The settings write of the "V1 features" choice, handed to a saver of its own: it
// returns at once, the latest choice wins, and a failure is a warning.
void persist_v1_choice(bool do_not_show);
// Waits up to `bound` until the choices handed in are saved; false when one still waits.
bool wait_v1_choice_saved(std::chrono::milliseconds bound);
inline constexpr std::chrono::milliseconds kSettingsSaveExitBound{500};

}  // namespace qm::native
