#pragma once
// A frame's input handed to the toolkit as the shell hands it, for tests that run the
// client's windows without a window: `events` at the next sixtieth of a second, on a
// focused display of `width` by `height` points, then the toolkit's new frame.

#include <imgui.h>

#include <utility>
#include <vector>

#include "input_bridge/imgui_feed.hpp"

namespace qm::native::test {

inline void begin_fed_frame(input::ImGuiFeeder& feeder, double& time, float width, float height,
                            std::vector<input::InputEvent> events) {
  input::RawInput in;
  in.time = time += 1.0 / 60.0;
  in.screen_rect = input::Rect{{0, 0}, {width, height}};
  in.focused = true;
  in.events = std::move(events);
  feeder.feed(in, 1.0f);
  ImGui::NewFrame();
}

}  // namespace qm::native::test
