/*
 * Keeps a session's cap renewed from one coroutine. Each pass derives a wait from the record's
 * expiry, sleeps it off, renews and replaces the record, whose new expiry then sets the next wait.
 * The stop flag in the shared links works both ways: the loop obeys it, and sets it when the
 * broker refuses the credentials.
 */
#include "client/core/link/cap_refresh.hpp"

#include <ctime>

#include "client/core/base/log.hpp"
#include "client/core/base/time.hpp"
#include "client/core/broker/broker_client.hpp"
#include "client/core/runtime/timers.hpp"

namespace qm::broker {

RefreshClock RefreshClock::system() {
  return RefreshClock{[] { return static_cast<std::int64_t>(unix_secs_now()); },
                      [](std::chrono::seconds d) -> boost::asio::awaitable<void> { co_await rt::sleep_for(d); }};
}

std::int64_t refresh_wait_seconds(std::int64_t expires_at, std::int64_t now) {
  // Saturating, so absurd expiries from a peer cannot overflow.
  std::int64_t d = 0;
  // With expiry 1000 and now 500 this gives 440; with expiry 560 it gives 0, which the floor below
  // raises to 60.
  if (__builtin_sub_overflow(expires_at, now, &d) || __builtin_sub_overflow(d, 60, &d)) {
    // Comparing the inputs recovers the sign the overflow lost.
    d = expires_at > now ? INT64_MAX : INT64_MIN;
  }
  return d >= 61 ? d : 60;
}

boost::asio::awaitable<void> cap_refresh_loop(std::shared_ptr<SessionLinks> links, RefreshHooks hooks,
                                              RefreshClock clock) {
  auto client = new_broker_client(links->server);
  if (!client) {
    log::warn("quillmarsh", "cap-refresh: broker init failed", {{"error", client.error().text()}});
    co_return;
  }
  auto stopped = [&] { return links->stop_requested->load() || !hooks.still_shown(); };
  for (;;) {
    if (stopped()) co_return;
    const std::int64_t wait = refresh_wait_seconds(links->session_record->copy().expires_at, clock.unix_now());
    for (std::int64_t tick = 0; tick < wait; ++tick) {
      if (stopped()) co_return;
      co_await clock.sleep(std::chrono::seconds(1));
    }
    if (stopped()) co_return;

    // Read afresh each pass, since a renewal replaces the whole record.
    const std::string session_id = links->session_record->copy().session_id;
    auto renewed = co_await refresh_session(client.value(), links->bearer, session_id);
    if (renewed) {
      links->session_record->replace(std::move(renewed).value());
      log::debug("quillmarsh", "cap-refresh: rotated cap");
      continue;
    }
    if (renewed.error().kind == BrokerErrorKind::InvalidCredentials) {
      log::info("quillmarsh", "cap-refresh: 401 \u2014 session expired");
      links->stop_requested->store(true);
      hooks.on_expired();
      co_return;
    }
    log::warn("quillmarsh", "cap-refresh: transient failure", {{"error", renewed.error().text()}});
    // The next pass waits at least another 60 s, so a retry comes 120 s or more after the failure.
    co_await clock.sleep(std::chrono::seconds(60));
  }
}

}  // namespace qm::broker
