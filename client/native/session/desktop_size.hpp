#pragma once
// The remote desktop follows the place where it is shown: in this-screen mode the
// session panel's size in physical pixels, in all-screens mode the local monitors side
// by side (one remote screen each). Decided once a frame; a request goes out only when
// the wanted size moves away from what was asked or shown before.
//
// The refresh nudges of a session's first seconds are in refresh_nudges.hpp.

#include <cstdint>
#include <optional>
#include <vector>

#include "client/core/rfb/rfb.hpp"
#include "client/native/platform/monitor_layout.hpp"
#include "client/native/session/screen_mode.hpp"
#include "client/native/session/session_view_state.hpp"

namespace qm::native {

struct DesktopSizeRequest {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::vector<rfb::DesktopScreen> screens;  // empty: one screen covering the desktop
  friend bool operator==(const DesktopSizeRequest&, const DesktopSizeRequest&) = default;
};

struct DesktopSizeInputs {
  input::Vec2 available;       // points, as the view computed it
  float pixels_per_point = 1.0f;
  std::uint32_t fb_width = 0;  // the remote desktop now
  std::uint32_t fb_height = 0;
  ScreenMode screen_mode = ScreenMode::ThisScreen;
  const MonitorLayout* layout = nullptr;  // all screens only
  // The server has said it takes SetDesktopSize (RfbSessionHandle::takes_desktop_size).
  bool server_takes_sizes = false;
};

// The request to send this frame, if any; `last` records what was sent (whether the
// command is queued or dropped) or found close enough. Until the server takes sizes
// nothing is decided, so the first frame after it has said so asks.
std::optional<DesktopSizeRequest> desktop_size_step(std::optional<SizeRequest>& last, const DesktopSizeInputs& in);

}  // namespace qm::native
