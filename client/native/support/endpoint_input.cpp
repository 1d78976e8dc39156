/*
 * Turns window positions and button masks into frame pixels, pointer payloads and JSON text. Both
 * mappings use axis, once per direction, and the payload functions take the resulting pixel. The
 * JSON functions wrap those payloads, and queue_pointer_payload hands the button payload to the
 * relay with a log event.
 */
#include "client/native/support/endpoint_input.hpp"

#include <algorithm>
#include <cmath>

#include "client/core/json/json_sorted.hpp"
#include "client/native/support/endpoint_relay.hpp"

namespace qm::native {
namespace {

// With start 100, length 200 and 1920 pixels, p = 150 gives 1920 * 50 / 200 = 480; the far edge p
// = 300 gives 1920, clamped to 1919, the last pixel. An empty image gives 0.
std::uint32_t axis(float p, float start, float length, std::uint32_t pixels) {
  const double n = std::max<std::uint32_t>(pixels, 1);
  double v = length > 0 ? n * (double(p) - start) / length : 0.0;
  // clamp would pass a NaN on, and converting one to an integer is undefined.
  if (std::isnan(v)) return 0;
  v = std::clamp(v, 0.0, n - 1);
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::optional<FramePoint> map_to_frame(float px, float py, const ImageRect& image, std::uint32_t frame_width,
                                       std::uint32_t frame_height) {
  // Negated as a whole so that a NaN position, for which these comparisons are false, counts as
  // outside.
  if (!(px >= image.left && px <= image.left + image.width && py >= image.top && py <= image.top + image.height)) {
    return std::nullopt;
  }
  return clamp_to_frame(px, py, image, frame_width, frame_height);
}

FramePoint clamp_to_frame(float px, float py, const ImageRect& image, std::uint32_t frame_width,
                          std::uint32_t frame_height) {
  return FramePoint{axis(px, image.left, image.width, frame_width), axis(py, image.top, image.height, frame_height)};
}

std::optional<ButtonChange> button_change(std::uint16_t mask, std::uint16_t last) {
  const std::uint16_t changed = mask ^ last;
  // A zero difference must leave here, as the loop below would find no set bit to stop at. Mask 5
  // after 1 differs by 4, so the loop stops at bit 2.
  if (changed == 0) return std::nullopt;
  std::uint16_t bit = 0;
  while (((changed >> bit) & 1u) == 0) ++bit;
  return ButtonChange{(changed & mask) != 0, bit};
}

relay::payload::Pointer pointer_payload(FramePoint at, std::uint16_t buttons, const ButtonChange& change) {
  return {at.x, at.y, buttons, change.down ? "down" : "up", change.button};
}

bool queue_pointer_payload(EndpointRelayState& s, FramePoint at, std::uint16_t buttons, const ButtonChange& change) {
  const PayloadEvent event{"qel-support: queued pointer payload",
                           {{"x", at.x}, {"y", at.y}, {"buttons", buttons}, {"kind", change.down ? "down" : "up"},
                            {"button", change.button}}};
  return queue_relay_payload(s, pointer_payload(at, buttons, change), &event);
}

relay::payload::Pointer pointer_move_payload(FramePoint at, std::uint16_t buttons) {
  return {at.x, at.y, buttons, "move", std::nullopt};
}

std::string pointer_payload_json(FramePoint at, std::uint16_t buttons, const ButtonChange& change) {
  return json::to_text_sorted(relay::QelRelayWirePayload{pointer_payload(at, buttons, change)});
}

std::string pointer_move_json(FramePoint at, std::uint16_t buttons) {
  return json::to_text_sorted(relay::QelRelayWirePayload{pointer_move_payload(at, buttons)});
}

// An 800 by 600 panel and a 1600 by 900 texture give min(0.5, 0.67) = 0.5, so both sides fit.
float fit_scale(float panel_w, float panel_h, float tex_w, float tex_h) {
  const float s = std::min(panel_w / tex_w, panel_h / tex_h);
  return s > 0.01f ? s : 0.01f;
}

}  // namespace qm::native
