/*
 * Turns the last frame's outcome into a due time and decides at each wake-up whether a frame may
 * start. built() runs after a frame and stores the merged delay in due_; build_now() runs when the
 * loop wakes and either accepts the frame or moves due_ later. Both take their limit from
 * allowed_at(), which also advances the credit clock. imgui_frame_request() reads Dear ImGui's
 * global context, so one must be current.
 */
#include "client/native/frame/frame_pacing.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "client/native/ui/next_frame.hpp"

namespace qm::native {

namespace {

using std::chrono::milliseconds;

std::optional<milliseconds> earliest(std::optional<milliseconds> a, std::optional<milliseconds> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Dear ImGui's text cursor: shown for the first 0.8 s of every 1.2 s of its timer, and
// always while the timer is below zero (just after typing).
constexpr float kBlinkPeriod = 1.2f, kBlinkShown = 0.8f;

// A timer at 0.5 leaves 0.3 s of the shown part and returns 301 ms; at -0.2 the climb to zero is
// added to the shown part, giving 1.0 s.
milliseconds next_blink(float anim) {
  float wait = 0.0f;
  if (anim <= 0.0f) {
    wait = kBlinkShown - anim;
  } else {
    const float phase = std::fmod(anim, kBlinkPeriod);
    wait = phase <= kBlinkShown ? kBlinkShown - phase : kBlinkPeriod - phase;
  }
  // A millisecond late rather than early: the frame must find the cursor changed.
  return milliseconds(static_cast<long>(std::ceil(std::max(wait, 0.0f) * 1000.0f)) + 1);
}

}  // namespace

std::optional<milliseconds> next_frame_after(const FrameOutcome& f) {
  std::optional<milliseconds> next = f.asked;
  if (f.carried_input || f.picture_moved) next = earliest(next, ui::kFramePeriod);
  return next;
}

std::optional<milliseconds> imgui_frame_request() {
  const ImGuiContext& g = *GImGui;
  const ImGuiIO& io = g.IO;
  std::optional<milliseconds> next;
  for (const ImGuiWindow* w : g.Windows) {
    if (!w->Active) continue;
    if (w->HiddenFramesCanSkipItems > 0 || w->HiddenFramesCannotSkipItems > 0 || w->HiddenFramesForRenderOnly > 0 ||
        w->AutoFitFramesX > 0 || w->AutoFitFramesY > 0) {
      // No deadline can be earlier than zero, so the remaining windows and checks are skipped.
      return milliseconds(0);
    }
  }
  const bool held = std::any_of(std::begin(io.MouseDown), std::end(io.MouseDown), [](bool d) { return d; }) ||
                    std::any_of(std::begin(io.KeysDown), std::end(io.KeysDown), [](bool d) { return d; });
  if (held) next = ui::kFramePeriod;
  if (io.ConfigInputTextCursorBlink && g.ActiveId != 0 && g.InputTextState.ID == g.ActiveId) {
    next = earliest(next, next_blink(g.InputTextState.CursorAnim));
  }
  return next;
}

// Integer division truncates: 60 Hz gives 16666 microseconds, and 500 Hz is clamped to 240, giving
// 4166.
std::chrono::microseconds refresh_period(int hz) {
  if (hz <= 0) hz = 60;
  return std::chrono::microseconds(1'000'000 / std::clamp(hz, 30, 240));
}

// With 0.25 credit left and a 16 ms refresh, the missing 0.75 puts the next frame 12 ms after
// `now`.
FramePacer::Clock::time_point FramePacer::allowed_at(Clock::time_point now) {
  const double earned = std::chrono::duration<double>(now - credited_at_) / refresh_;
  credit_ = std::min(kBurst, credit_ + std::max(earned, 0.0));
  credited_at_ = now;
  if (credit_ >= 1.0) return now;
  return now + std::chrono::duration_cast<Clock::duration>((1.0 - credit_) * refresh_);
}

bool FramePacer::build_now(Clock::time_point now, bool input, bool woken) {
  woken_ = woken_ || woken;
  const bool deadline = due_ && now >= *due_;
  const bool input_frame = input || input_due_;
  if (input_frame) {
    ++counts_.input;
  } else if (woken_ || deadline) {
    if (const auto allowed = allowed_at(now); allowed > now) {
      // woken_ stays set, and due_ gives the loop a time to come back and serve it.
      due_ = allowed;
      return false;
    }
    credit_ -= 1.0;
    ++(woken_ ? counts_.woken : counts_.deadline);
  } else {
    return false;
  }
  ++counts_.total;
  carries_input_ = input_frame || woken_;
  input_due_ = false;
  woken_ = false;
  return true;
}

void FramePacer::built(Clock::time_point started, const FrameOutcome& outcome, bool input_waiting, bool draw_whole) {
  std::optional<milliseconds> after = next_frame_after(outcome);
  if (draw_whole) after = milliseconds(0);
  due_.reset();
  if (after) due_ = std::max(started + *after, allowed_at(started));
  // Overrides the credit limit: a due time already reached keeps the loop from sleeping, and
  // input_due_ sends build_now() down the path that spends no credit.
  if (input_waiting) {
    input_due_ = true;
    due_ = started;
  }
}

void FramePacer::also_at(Clock::time_point at) {
  // Passing credited_at_ earns nothing, so the limit is read without moving the credit clock.
  at = std::max(at, allowed_at(credited_at_));
  if (!due_ || at < *due_) due_ = at;
}

}  // namespace qm::native
