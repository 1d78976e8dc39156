#pragma once
// The capability refresh: while a workspace session runs, renew it at the broker shortly
// before its expiry, store each renewed answer in the session's record, and on a 401 end
// the session's sign-in. The loop counts its waits in one-second ticks so that a stopped
// session is noticed within a second; the clock and the sleep are injected so tests can
// run hours of waiting at once.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "client/core/link/session_links.hpp"

namespace qm::broker {

struct RefreshClock {
  std::function<std::int64_t()> unix_now;  // whole Unix seconds, 0 before 1970
  std::function<boost::asio::awaitable<void>(std::chrono::seconds)> sleep;

  // The wall clock and the runtime's timers.
  static RefreshClock system();
};

// The seconds to wait before the next renewal: until 60 s before the expiry, at least
// 60 s (a missing or past expiry gives 60).
std::int64_t refresh_wait_seconds(std::int64_t expires_at, std::int64_t now);

struct RefreshHooks {
  // False once the session is no longer the one shown; the loop then ends.
  std::function<bool()> still_shown;
  // Called once on a refused renewal, after the stop flag is set: shows the sign-in.
  std::function<void()> on_expired;
};

boost::asio::awaitable<void> cap_refresh_loop(std::shared_ptr<SessionLinks> links, RefreshHooks hooks,
                                              RefreshClock clock);

}  // namespace qm::broker
