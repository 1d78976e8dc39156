#pragma once
// The refresh nudges: six full-screen update requests during the first sixteen seconds
// of a session, so a desktop that settles late (a resize, a slow first paint) is shown
// whole without waiting for the next change.
//
// A nudge that falls due while a full picture asked for earlier (the session's first,
// the last nudge's, the one after a resize) is still on its way waits until it has
// arrived whole: on a slow link another request would only queue a copy of the same
// picture behind it, and the link would spend its first minutes on copies. The nudges
// that fall due during such a wait go out as one, when it ends. A nudge still
// waiting when the last one falls due is dropped. On a fast link each picture has long
// arrived when the next nudge falls due, and the nudges keep their times.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <numeric>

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
// The nudges' window: the last one falls due this long after the start.
inline constexpr std::chrono::milliseconds kRefreshNudgeWindow =
    std::accumulate(kRefreshNudgeDelays.begin(), kRefreshNudgeDelays.end(), std::chrono::milliseconds(0));
// How often a waiting nudge looks whether the picture before it has arrived.
inline constexpr std::chrono::milliseconds kRefreshNudgeWaitStep{50};

using NudgeSleep = std::function<rt::Task<void>(std::chrono::milliseconds)>;

// After each delay in turn (each nudge falls due that long after the one before was due):
// ends when the user disconnected or the session was asked to stop, else, once no full
// picture is awaited (RfbStats::full_pictures_awaited), asks for a full update of the
// current framebuffer size. The sleep is the runtime's unless a test gives its own; the
// task's clock is the time it has slept.
rt::Task<void> refresh_nudge_task(std::shared_ptr<SessionLinks> links, std::shared_ptr<const rfb::RfbSessionHandle> rfb,
                                  NudgeSleep sleep = {});

}  // namespace qm::native
