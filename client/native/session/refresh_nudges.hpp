#pragma once
// The refresh nudges: six full-screen update requests during the first sixteen seconds
// of a session, so a desktop that settles late (a resize, a slow first paint) is shown
// whole without waiting for the next change.

#include <array>
#include <chrono>
#include <functional>
#include <memory>

#include "client/core/runtime/runtime.hpp"

namespace qm {
struct SessionLinks;
}
namespace qm::rfb {
struct RfbSessionHandle;
}

namespace qm::native {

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
