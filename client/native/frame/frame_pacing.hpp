#pragma once
// When the window builds its next frame. The rule has a floor and a ceiling.
//
// The floor: input is never left unseen. A frame runs at once for input or a window event,
// and at once again for input held back from it (a press and release in one burst reach
// ImGui a frame apart). Dear ImGui settles some changes over more than one frame (a
// window shown for the first time is measured before it is drawn; a click acts on the
// release, and what it changes is drawn on the frame after), so after any frame that
// carried input (its own events, held-back events replayed, a wake-up from another thread
// that published something) frames go on until two in a row draw the same picture.
//
// The ceiling: nothing but input builds frames faster than the display shows them. A
// wake-up, a deadline or a request for a frame "now" (from any window, however written)
// waits for the display's next refresh when the frames not built for input have used up
// their share. The share is counted as credit that each refresh earns (one frame's worth,
// up to two): over any second there are no more such frames than refreshes, and one more,
// and a desktop that changes at the display's own rate is not held back by the jitter of
// its updates' arrival, which a fixed spacing after the last frame would turn into a
// frame's worth of delay. Input goes at once and uses no credit.
//
// Otherwise the GUI thread sleeps until the earliest deadline the last frame asked for: a
// spinner's next turn, a blinking text cursor, an elapsed time's next second, the next
// "perf metrics" event. A still window builds no frames at all.

#include <chrono>
#include <cstdint>
#include <optional>

namespace qm::native {

struct FrameOutcome {
  // The frame ran for input (its own events or held-back ones) or for a wake-up from
  // another thread.
  bool carried_input = false;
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

// The time between two pictures of a display refreshing `hz` times a second; 60 Hz when
// the display does not say, and kept between 30 and 240 Hz.
std::chrono::microseconds refresh_period(int hz);

// The loop's side of the rule: whether to build a frame now, and until when to sleep.
class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FramePacer(std::chrono::microseconds refresh) : refresh_(refresh) {}

  // The loop woke at `now` for input, for a wake-up from another thread, or for neither
  // (a deadline or a spurious wake). True when the frame is to be built now; otherwise
  // the loop sleeps until wake_at(), and a wake-up seen here is kept for then.
  bool build_now(Clock::time_point now, bool input, bool woken);
  // Whether the frame about to be built runs for input (window events, input held back,
  // a wake-up): the frame after it is then due too. Valid after build_now() said true.
  bool carries_input() const { return carries_input_; }

  // After a frame that started at `started`. `input_waiting`: input was held back for
  // the next frame (it runs at once); `draw_whole`: the window must be drawn whole.
  void built(Clock::time_point started, const FrameOutcome& outcome, bool input_waiting, bool draw_whole);
  // A frame at `at` at the latest (kept only if earlier than what is due), still no sooner
  // than the refresh after the last frame.
  void also_at(Clock::time_point at);

  // When the next frame is due without input; none: only input or a wake-up brings it.
  std::optional<Clock::time_point> wake_at() const { return due_; }

  // Frames built so far, by what brought them.
  struct Counts {
    std::uint64_t total = 0, input = 0, woken = 0, deadline = 0;
  };
  const Counts& counts() const { return counts_; }

 private:
  static constexpr double kBurst = 2.0;  // frames' worth of credit kept at the most
  // The credit earned up to `now`, and when it allows the next frame not built for input.
  Clock::time_point allowed_at(Clock::time_point now);

  std::chrono::microseconds refresh_;
  std::optional<Clock::time_point> due_ = Clock::time_point{};  // the first frame at once
  double credit_ = kBurst;
  Clock::time_point credited_at_{};
  bool input_due_ = false;    // held-back input: the next frame is on the input path
  bool woken_ = false;      // a wake-up not yet served
  bool carries_input_ = false;
  Counts counts_;
};

}  // namespace qm::native
