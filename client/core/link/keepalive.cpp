// The keep-alive ping: one Ping every period on channel 0, registered before it waits
// for the writer so that the round-trip time includes that wait.
#include <chrono>

#include "client/core/base/time.hpp"
#include "client/core/link/control_msg.hpp"
#include "client/core/link/mux_session.hpp"
#include "client/core/runtime/timers.hpp"

namespace qm::mux {

namespace asio = boost::asio;

asio::awaitable<void> mux_ping_task(std::uint64_t interval_secs, std::shared_ptr<PendingPings> pending,
                                    std::shared_ptr<MuxWriter> writer) {
  if (interval_secs == 0) {
    // No keep-alive: never ping and never end (only a cancellation stops this).
    for (;;) co_await rt::sleep_for(std::chrono::hours(24));
  }
  rt::Interval ticks{std::chrono::seconds(interval_secs)};
  std::uint64_t next_n = 1;
  for (;;) {
    co_await ticks.tick();
    const std::uint64_t n = next_n++;
    auto bytes = session_control_serializer(ControlMsg::Ping{.n = n, .ts_us = unix_micros_now()});
    if (!bytes.ok()) continue;  // no Ping has a failing form; the tick is skipped, n not reused
    {
      auto guard = co_await pending->lock.lock();
      pending->sent[n] = now_mono();
      if (pending->sent.size() > kMaxPendingPings) pending->sent.erase(pending->sent.begin());
    }
    if (!co_await write_locked_frame(*writer, kControlChannel, std::move(bytes.value()))) co_return;
  }
}

}  // namespace qm::mux
