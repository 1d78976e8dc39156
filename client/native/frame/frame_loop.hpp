#pragma once
// The window's event loop: sleeps until input, a wake-up from another thread or the next
// deadline (frame_pacing.hpp), builds the frame, and puts what changed on the window: the
// desktop's changed pixels straight, when they are all that changed and it shows 1:1 with
// nothing over it (desktop_present.hpp), else the painter draws and presents the damaged
// area (frame_damage.hpp, window_painter.hpp). GUI thread only.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "client/native/frame/client_app.hpp"
#include "client/native/frame/desktop_present.hpp"
#include "client/native/frame/frame_damage.hpp"
#include "client/native/frame/frame_pacing.hpp"
#include "client/native/frame/frame_waiter.hpp"
#include "client/native/frame/window_painter.hpp"
#include "client/native/ui/desktop_texture.hpp"
#include "client/native/ui/frame_context.hpp"
#include "client/native/ui/textures.hpp"
#include "input_bridge/imgui_feed.hpp"
#include "input_bridge/input_bridge.hpp"
#include "input_bridge/sdl_window.hpp"

namespace qm::native {

class FrameLoop {
 public:
  using Clock = std::chrono::steady_clock;

  struct Parts {
    input::ImGuiFeeder& feeder;
    input::SdlWindow& window;
    input::InputBridgeState& bridge;
    GuiTextures& textures;
    DesktopTexture& desktop_texture;
    DesktopPresenter* desktop;  // none where the painter alone draws the window
    FrameWaiter& waker;
    WindowPainter& painter;
    ClientApp& app;
  };
  FrameLoop(Parts parts, std::chrono::microseconds refresh) : p_(parts), pacer_(refresh) {}

  // Until the window closes.
  void run();

 private:
  // Why the loop woke.
  struct Wakeup {
    bool quit = false;
    bool input = false;  // an event the bridge wants a frame for
    bool woken = false;  // another thread asked for a frame
  };

  Wakeup wait_for_wakeup();
  input::RawInput begin_frame();

  // Puts the frame's changes on the window: the same picture is never drawn twice, and
  // input that changes nothing drawn draws nothing.
  void show(ImDrawData& draw, std::uint64_t digest);
  // The desktop's changes straight to the window; false when that cannot show them.
  bool present_desktop_directly(const ImDrawData& draw, const DesktopDamage& damage);
  // The painter draws what differs from the picture on the window, and presents it.
  void paint(ImDrawData& draw, std::uint64_t digest, const std::vector<std::uint32_t>& written);
  // The desktop texture holds pixels (the desktop's direct path can leave them unused).
  bool desktop_texture_held() const;
  // It holds them and the painter has not drawn for a while: they can go.
  bool painter_idle_for_long() const;

  bool apply_output(FrameContext& frame, const input::RawInput& raw);
  void schedule_next(Clock::time_point started, bool picture_moved);
  void log_frame_counts(Clock::time_point now);

  // What the window shows, kept to compare the next picture with.
  struct Shown {
    std::optional<DrawnFrame> frame;
    std::optional<std::uint64_t> digest;
    bool must_paint = true;       // the window's pixels may be anything: it is drawn whole
    bool desktop_before = false;  // the desktop's direct path was taken (logged once)
    Clock::time_point painted = Clock::now();
  };

  Parts p_;
  FramePacer pacer_;
  Clock::time_point counts_logged_{};
  std::optional<float> previous_cpu_;
  std::optional<std::uint64_t> built_digest_;  // the last frame's, to tell a picture that still moves
  Shown shown_;
};

}  // namespace qm::native
