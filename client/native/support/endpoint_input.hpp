#pragma once
// The endpoint view's pointer path without drawing: mapping a window position onto the
// frame's pixels, telling which button changed, and the pointer payload's JSON text.

#include <cstdint>
#include <optional>
#include <string>

#include "relay_wire/payload.hpp"

namespace qm::native {

struct EndpointRelayState;

struct ImageRect {
  float left = 0, top = 0, width = 0, height = 0;
};

// The frame pixel under a window position, clamped to the frame; none outside the image
// (edges included count as inside).
struct FramePoint {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};
std::optional<FramePoint> map_to_frame(float px, float py, const ImageRect& image, std::uint32_t frame_width,
                                       std::uint32_t frame_height);
// As map_to_frame, clamping positions outside the image onto its edge (for releases).
FramePoint clamp_to_frame(float px, float py, const ImageRect& image, std::uint32_t frame_width,
                          std::uint32_t frame_height);

struct ButtonChange {
  bool down = false;      // "down" or "up"
  std::uint16_t button = 0;  // 0 primary, 1 middle, 2 secondary
};
// The lowest button whose state differs; none when the masks agree.
std::optional<ButtonChange> button_change(std::uint16_t mask, std::uint16_t last);

// The pointer payload of a button change, and its text as it is sent:
// {"button":B,"buttons":M,"kind":"down|up","type":"pointer","x":X,"y":Y}
relay::payload::Pointer pointer_payload(FramePoint at, std::uint16_t buttons, const ButtonChange& change);
std::string pointer_payload_json(FramePoint at, std::uint16_t buttons, const ButtonChange& change);

// Queues the pointer payload of a button change (queue_relay_payload), with the INFO event
// "qel-support: queued pointer payload" and its fields x, y, buttons, kind and button.
bool queue_pointer_payload(EndpointRelayState& s, FramePoint at, std::uint16_t buttons, const ButtonChange& change);

// The pointer moved with the buttons unchanged:
// {"buttons":M,"kind":"move","type":"pointer","x":X,"y":Y}
relay::payload::Pointer pointer_move_payload(FramePoint at, std::uint16_t buttons);
std::string pointer_move_json(FramePoint at, std::uint16_t buttons);

// Scale that fits a texture into a panel, never below 0.01 (NaN included).
float fit_scale(float panel_w, float panel_h, float tex_w, float tex_h);

}  // namespace qm::native
