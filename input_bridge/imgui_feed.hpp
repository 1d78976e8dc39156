#pragma once
// Feeds the per-frame input list to Dear ImGui 1.86 and reads back what ImGui wants
// from the platform (pointer shape, copied text, IME position).
//
// ImGui 1.86 samples key and button state once per frame, so a press and a release of
// the same key or button within one frame would be lost (xdotool clicks, fast typing).
// The feeder therefore applies the list in order only up to the first event that would
// change a key or button already changed this frame, and keeps the rest for the next
// frame; `has_deferred()` tells the shell to run that frame at once. The raw list itself
// stays whole for other readers (the session view).
//
// ImGui also moves the keyboard between fields across frames: a pointer press gives it
// to the field under the pointer during the press's frame (the field let go still reads
// that frame's text), a Tab to the next field one frame later, and a field ignores what
// arrives in the frame it takes the keyboard. So keys and text that follow a press wait
// for the next frame, and those that follow a Tab for the frame after next.
//
// Text typed or pasted goes in with stand-ins for the characters past U+FFFF, which the
// toolkit cannot hold (client/core/base/stand_ins.hpp), and the table keeps it as it was,
// so that the field it lands in keeps it byte for byte; what a field copies comes out
// with the characters again. A field drops private-use characters typed (stand-ins are
// such), not pasted: a typed text that holds a stand-in goes in as a paste does.

#include <bitset>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "input_bridge/input_event.hpp"
#include "input_bridge/native_window.hpp"
#include "input_bridge/platform_output.hpp"

struct ImGuiContext;

namespace qm::input {

class ImGuiFeeder final : public ToolkitContext {
 public:
  // Installs the key map and the clipboard hooks into the context's IO.
  explicit ImGuiFeeder(ImGuiContext* context);

  float zoom_factor() const override { return 1.0f; }
  bool wants_keyboard_input() const override;
  bool wants_pointer_input() const override;
  bool is_using_pointer() const override;

  // Before ImGui::NewFrame: the frame's input, the display size in points and the
  // framebuffer scale.
  void feed(const RawInput& input, float pixels_per_point);
  bool has_deferred() const { return !queue_.empty(); }

  // After the frame (ImGui::Render): what ImGui asked of the platform.
  PlatformOutput take_platform_output();

 private:
  static const char* get_clipboard(void* user);
  static void set_clipboard(void* user, const char* text);

  ImGuiContext* ctx_;
  std::deque<InputEvent> queue_;
  std::vector<int> synthetic_down_;  // keys pressed for a copy/cut/paste, released next frame
  std::string paste_text_;
  std::string copied_text_;
  double last_time_ = -1.0;
  // Frames, this one included, in which key presses and text wait while the keyboard
  // moves to another field.
  int focus_moving_frames_ = 0;
  Vec2 display_size_{};
};

}  // namespace qm::input
