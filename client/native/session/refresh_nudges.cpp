/*
 * Runs as one coroutine that sleeps to each due time, waits while a full picture is still awaited,
 * and then asks for a refresh. It compares `due` with `slept`, which counts only requested sleep,
 * so no real clock is read.
 */
#include "client/native/session/refresh_nudges.hpp"

#include "client/core/link/session_links.hpp"
#include "client/core/rfb/rfb_handle.hpp"
#include "client/core/runtime/timers.hpp"

namespace qm::native {

namespace {

rt::Task<void> nap(const NudgeSleep& sleep, std::chrono::milliseconds d) {
  if (sleep) {
    co_await sleep(d);
  } else {
    co_await rt::sleep_for(d);
  }
}

}  // namespace

rt::Task<void> refresh_nudge_task(std::shared_ptr<SessionLinks> links, std::shared_ptr<const rfb::RfbSessionHandle> rfb,
                                  NudgeSleep sleep) {
  // The shared pointers are by-value parameters, so the coroutine frame keeps both objects alive
  // across the sleeps.
  const auto stopped = [&links] { return links->user_disconnected->load() || links->stop_requested->load(); };
  const auto awaited = [&rfb] { return rfb->stats && rfb->stats->full_pictures_awaited.load() > 0; };
  std::chrono::milliseconds slept{0};
  std::chrono::milliseconds due{0};
  for (std::size_t i = 0; i < kRefreshNudgeDelays.size(); ++i) {
    due += kRefreshNudgeDelays[i];
    // A nudge that waited past this one's time leaves nothing to sleep.
    if (due > slept) {
      co_await nap(sleep, due - slept);
      slept = due;
    }
    // Looked at again after each sleep, as the flags may have changed meanwhile.
    if (stopped()) co_return;
    while (awaited()) {
      if (slept + kRefreshNudgeWaitStep > kRefreshNudgeWindow) co_return;
      co_await nap(sleep, kRefreshNudgeWaitStep);
      slept += kRefreshNudgeWaitStep;
      if (stopped()) co_return;
    }
    // The nudges that fell due while this one waited are answered by its picture.
    while (i + 1 < kRefreshNudgeDelays.size() && due + kRefreshNudgeDelays[i + 1] <= slept) {
      // If the nudge due at 350 ms waits until 3000, those due at 1250 and 2850 are skipped here,
      // and the next sleep is 2450 ms, up to 5450.
      due += kRefreshNudgeDelays[++i];
    }
    rfb->request_full_refresh();
  }
}

}  // namespace qm::native
