#pragma once
// When the window builds its next frame. A frame runs at once for input, a window event
// or a wake-up from another thread (a task published something). Otherwise the GUI thread
// sleeps until the earliest deadline the last frame asked for: a spinner's next turn, a
// blinking text cursor, an elapsed time's next second, the next "perf metrics" event.
// A still window thus builds no frames at all.
//
// Dear ImGui settles some changes over more than one frame (a window shown for the first
// time is measured before it is drawn; focus and window order move on the next frame),
// so a frame that had input or a wake-up, or whose picture moved, is followed by another
// within a frame's time, as long as the picture keeps moving: what animates keeps the
// pace of ui::kFramePeriod, and the loop goes quiet one frame after it stops.

#include <chrono>
#include <optional>

namespace qm::native {

struct FrameOutcome {
  bool input = false;          // the frame ran for input or a window event
  bool woken = false;          // it ran for a wake-up from another thread
  bool picture_moved = false;  // its draw lists differ from those of the frame before
  // The earliest deadline asked for while it was built (ui/next_frame.hpp, and what
  // Dear ImGui itself needs: imgui_frame_request).
  std::optional<std::chrono::milliseconds> asked;
};

// How long after the frame the next is due; none: only input or a wake-up brings it.
std::optional<std::chrono::milliseconds> next_frame_after(const FrameOutcome& f);

// What Dear ImGui needs of the next frames, read from its context after a frame: one at
// once while a window it shows is still being measured; one a frame later while a key
// or button is held (its own key repeat, drags, auto-scrolling); the moment the text
// cursor of the active text field next blinks. None when nothing there moves by itself.
std::optional<std::chrono::milliseconds> imgui_frame_request();

}  // namespace qm::native
