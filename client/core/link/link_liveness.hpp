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
// disk that is slow to take what came) does not count, up to `limit` for each hold: what
// the workspace sent then waits unread in the socket through no fault of the workspace.
// A consumer holding the reader longer is at fault itself (consumers give up their own
// work within that bound), and what it holds beyond counts as silence again, so a wedged
// consumer cannot keep a dead link up without end.
//
// Before the watch ends a link it lets the reader take what has already come: when bytes
// wait unread in the socket, or the watch itself runs late (the client was frozen or
// starved, not the workspace, and a read may be done but not yet handled), the reader
// gets its turn first, and the link ends only if what came held no sign of life. That
// turn is given once for each silence, so a link that merely trickles still ends.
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
#include <cstdint>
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
  // On the strand, the deadline passed (`late`: the timer ran well after it was due):
  // whether the reader first gets its turn at what has come (the timer then looks again).
  bool give_reader_a_turn(MuxStream& stream, Clock::time_point now, bool late);
  // Held time that counts, of a hold begun at `since`.
  Clock::duration held_credit(Clock::time_point since, Clock::time_point now) const;

  std::weak_ptr<MuxStream> stream_;
  const std::chrono::milliseconds limit_;
  std::function<void()> on_expired_;
  boost::asio::steady_timer timer_;  // waits on the stream's strand
  std::mutex mutex_;
  Clock::time_point last_alive_;             // guarded; moved later by held time too
  std::size_t progress_ = 0;                 // guarded; bytes since the last sign of life
  std::optional<Clock::time_point> held_since_;  // guarded; set while the reader is held up
  std::uint64_t read_total_ = 0;             // guarded; bytes the reader has taken
  // The reader's turn at what had come when the deadline passed: given once for the
  // silence that began at `alive_at`; done once read_total_ reaches `target` (what waited
  // in the socket) and `grace_until` (after a late watch) has passed.
  struct Drain {
    std::uint64_t target = 0;
    Clock::time_point alive_at;
    Clock::time_point began;
    Clock::time_point grace_until;
  };
  std::optional<Drain> drain_;  // strand only; its fields compared under the lock
  std::atomic<bool> expired_{false};
};

}  // namespace qm::mux
