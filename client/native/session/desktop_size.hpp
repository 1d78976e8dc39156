#pragma once
// The remote desktop follows the place where it is shown: in this-screen mode the
// session panel's size in physical pixels, in all-screens mode the local monitors side
// by side (one remote screen each). Decided once a frame; a request goes out only when
// the wanted size moves away from what was asked or shown before.
//
// And, separately, the refresh nudges: six full-screen update requests during the first
// sixteen seconds of a session.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "client/core/rfb/rfb.hpp"
#include "client/core/runtime/runtime.hpp"
#include "client/native/platform/monitor_layout.hpp"
#include "client/native/session/screen_mode.hpp"
#include "client/native/session/session_view_state.hpp"

namespace qm {
struct SessionLinks;
}
namespace qm::rfb {
struct RfbSessionHandle;
}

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
};

// The request to send this frame, if any; `last` records what was sent (whether the
// command is queued or dropped) or found close enough.
std::optional<DesktopSizeRequest> desktop_size_step(std::optional<SizeRequest>& last, const DesktopSizeInputs& in);

inline constexpr std::array<std::chrono::milliseconds, 6> kRefreshNudgeDelays = {
    std::chrono::milliseconds(350),  std::chrono::milliseconds(900),  std::chrono::milliseconds(1600),
    std::chrono::milliseconds(2600), std::chrono::milliseconds(4000), std::chrono::milliseconds(6500)};

using NudgeSleep = std::function<rt::Task<void>(std::chrono::milliseconds)>;

// After each delay in turn: ends when the user disconnected or the session was asked to
// stop, else asks for a full update of the current framebuffer size. The sleep is the
// runtime's unless a test gives its own.
rt::Task<void> refresh_nudge_task(std::shared_ptr<SessionLinks> links, std::shared_ptr<const rfb::RfbSessionHandle> rfb,
                                  NudgeSleep sleep = {});

}  // namespace qm::native
