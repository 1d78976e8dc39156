#include "client/native/session/refresh_nudges.hpp"

#include "client/core/link/session_links.hpp"
#include "client/core/rfb/rfb_handle.hpp"
#include "client/core/runtime/timers.hpp"

namespace qm::native {

rt::Task<void> refresh_nudge_task(std::shared_ptr<SessionLinks> links, std::shared_ptr<const rfb::RfbSessionHandle> rfb,
                                  NudgeSleep sleep) {
  for (const auto delay : kRefreshNudgeDelays) {
    if (sleep) {
      co_await sleep(delay);
    } else {
      co_await rt::sleep_for(delay);
    }
    if (links->user_disconnected->load() || links->stop_requested->load()) co_return;
    rfb->request_full_refresh();
  }
}

}  // namespace qm::native
