#pragma once
// Whether the workspace at the other end of a session link still answers.
//
// The workspace shows it is there by what it sends: a whole frame (a Pong among them), or
// steady progress within one, each further kProgressBytes of it. On a slow and busy link
// a Pong waits behind everything the workspace queued before it (a full picture, a
// download), which can take minutes, while frames keep arriving all the time. A link that
// only trickles (a proxy that passes one byte every few seconds, a workspace frozen half
// way through a frame) shows nothing of the kind and is as dead as one that carries
// nothing. Once `limit` has passed since the last sign of life (or since the watch
// began), the watch tells `on_expired` (which names the cause, before any task of the
// link sees the end) and shuts the stream down.
//
// Time the frame reader spends held up by its own consumers (a full queue, a viewer or a
// disk that is slow to take what came) does not count: what the workspace sent then
// waits unread in the socket through no fault of the workspace.
//
// One timer, on the stream's strand, due at the deadline as last known. Signs of life and
// held time only ever move the deadline later, so the timer never fires after an earlier
// one: when it fires it either finds the deadline passed or waits for what is left. The
// reader's calls (frame_received, bytes_received, hold, resume) take a lock for a few
// stores, from any thread.

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "client/core/link/mux_stream.hpp"

namespace qm::mux {

class LinkLiveness : public std::enable_shared_from_this<LinkLiveness> {
 public:
  // Starts the watch of `stream`; the first deadline is `limit` from now. `on_expired` runs
  // once, on the stream's strand, if the deadline passes.
  static std::shared_ptr<LinkLiveness> watch(const std::shared_ptr<MuxStream>& stream, std::chrono::milliseconds limit,
                                             std::function<void()> on_expired = {});

  LinkLiveness(const LinkLiveness&) = delete;
  LinkLiveness& operator=(const LinkLiveness&) = delete;

  // Bytes of a frame that count as a sign of life on their own, without the frame's end.
  static constexpr std::size_t kProgressBytes = 16 * 1024;

  // A whole frame arrived: the deadline is `limit` from now.
  void frame_received();
  // `n` more bytes arrived; each further kProgressBytes since the last sign of life moves
  // the deadline as a whole frame does.
  void bytes_received(std::size_t n);
  // The reader waits for one of its consumers from now until resume(): that time does not
  // count. Calls come in pairs, from the reader alone.
  void hold();
  void resume();

  // True once the deadline passed (the stream is then shut down).
  bool expired() const { return expired_.load(); }
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  using Clock = std::chrono::steady_clock;

  LinkLiveness(const std::shared_ptr<MuxStream>& stream, std::chrono::milliseconds limit,
               std::function<void()> on_expired);
  void wait();  // on the strand

  std::weak_ptr<MuxStream> stream_;
  const std::chrono::milliseconds limit_;
  std::function<void()> on_expired_;
  boost::asio::steady_timer timer_;  // waits on the stream's strand
  std::mutex mutex_;
  Clock::time_point last_alive_;             // guarded; moved later by held time too
  std::size_t progress_ = 0;                 // guarded; bytes since the last sign of life
  std::optional<Clock::time_point> held_since_;  // guarded; set while the reader is held up
  std::atomic<bool> expired_{false};
};

}  // namespace qm::mux
