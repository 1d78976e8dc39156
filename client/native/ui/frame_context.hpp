#pragma once
// What the shell hands the per-frame update: the frame's input (also kept for the
// session view), and the ways the update talks back to the window: viewport commands,
// a URL to open, requests for the next frame, and the textures made on the GUI thread
// (the session desktop's among them).

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "client/native/ui/textures.hpp"
#include "client/native/ui/next_frame.hpp"
#include "input_bridge/input_event.hpp"
#include "input_bridge/platform_output.hpp"
#include "input_bridge/viewport.hpp"

namespace qm::native {

class DesktopTexture;  // desktop_texture.hpp

struct FrameContext {
  const input::RawInput& input;
  GuiTextures& textures;
  DesktopTexture& desktop_texture;
  // The CPU time the previous frame took, when the shell measured it.
  std::optional<float> previous_frame_cpu_seconds;

  std::vector<input::ViewportCommand> viewport_commands;
  std::optional<input::OpenUrl> open_url;
  // The window has the mode the screen being drawn wants (full screen for a session) and
  // has stopped changing on the way there. A session asks for no desktop size before:
  // the sizes the window passes through on the way are not the one it shows the desktop at.
  bool window_in_mode = true;

  void send_viewport_command(input::ViewportCommand command) { viewport_commands.push_back(std::move(command)); }
  // The next frame at the latest after `delay` (see next_frame.hpp).
  void request_repaint_after(std::chrono::milliseconds delay) { ui::request_frame_after(delay); }
  void request_repaint() { request_repaint_after(std::chrono::milliseconds(0)); }
  // Screens ask for URLs to be opened; the bridge opens web addresses only.
  void open(std::string url) { open_url = input::OpenUrl{std::move(url), true}; }
};

}  // namespace qm::native
