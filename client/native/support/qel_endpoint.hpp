#pragma once
// The payload of the support mode's endpoint screen: the endpoint session's ids, the
// relay state shared with the relay task, and the endpoint view's working fields.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/core/base/time.hpp"
#include "client/core/support/frame_scale.hpp"
#include "client/native/session/gui_texture.hpp"
#include "client/native/session/key_activity.hpp"

namespace qm::native {

// Shared with the relay task; defined with the relay client.
struct EndpointRelayState;

struct EndpointPointer {
  std::uint32_t x = 0;  // endpoint pixels
  std::uint32_t y = 0;
  std::uint16_t buttons = 0;
};

struct QelEndpoint {
  std::optional<GuiTexture> frame_texture;
  std::string endpoint_id;
  std::string session_id;
  std::string join_id;
  std::optional<EndpointPointer> last_pointer;
  Instant last_pointer_at = now_mono();
  std::shared_ptr<EndpointRelayState> relay;
  // Stops the relay task when the last copy of this screen's state goes.
  std::shared_ptr<void> relay_stopper;
  std::uint64_t shown_frame_id = 0;
  // The endpoint's size of the frame the texture shows (the texture may be smaller),
  // which lays the image out and maps the pointer into it.
  std::uint32_t frame_width = 0;
  std::uint32_t frame_height = 0;
  // The view's size in pixels as last told to the relay state.
  support::PixelSize view_pixels;
  std::uint16_t last_buttons = 0;  // 1 primary, 2 middle, 4 secondary
  std::array<bool, 5> sent_modifiers{};  // alt, ctrl, shift, mac-command, command
  // Codes of forwarded key presses not yet released, released when the view loses focus.
  std::vector<std::string> held_keys;
  KeyActivity key_activity;  // what the keyboard sent, for the log's counts
};

}  // namespace qm::native
