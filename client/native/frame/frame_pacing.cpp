#include "client/native/frame/frame_pacing.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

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
  if (f.input || f.woken || f.picture_moved) next = earliest(next, ui::kFramePeriod);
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

}  // namespace qm::native
