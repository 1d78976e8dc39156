#include "client/core/link/link_liveness.hpp"

#include <algorithm>

namespace qm::mux {

namespace {

// While the reader is held up, or takes what waited in the socket, the timer looks again
// when the time left could have run out, but not more often than this.
constexpr std::chrono::milliseconds kHeldRecheck{100};

// A timer that runs this much after it was due shows the client itself was not running
// (a stopped process, a starved machine): what the workspace sent meanwhile may already
// be read from the socket and wait for its turn behind the timer. The reader then gets
// kFrozenGrace (at most a limit) to take it before the watch judges.
constexpr std::chrono::milliseconds kLateSlack{250};
constexpr std::chrono::milliseconds kFrozenGrace{1000};

}  // namespace

LinkLiveness::LinkLiveness(const std::shared_ptr<MuxStream>& stream, std::chrono::milliseconds limit,
                           std::function<void()> on_expired)
    : stream_(stream),
      limit_(limit),
      on_expired_(std::move(on_expired)),
      timer_(stream->get_executor()),
      last_alive_(Clock::now()) {}

std::shared_ptr<LinkLiveness> LinkLiveness::watch(const std::shared_ptr<MuxStream>& stream,
                                                  std::chrono::milliseconds limit, std::function<void()> on_expired) {
  std::shared_ptr<LinkLiveness> l(new LinkLiveness(stream, limit, std::move(on_expired)));
  // Nothing else touches the timer yet; from here on only its handler does, on the strand.
  l->timer_.expires_at(l->last_alive_ + limit);
  l->wait();
  return l;
}

void LinkLiveness::frame_received() {
  std::lock_guard<std::mutex> lock(mutex_);
  last_alive_ = Clock::now();
  progress_ = 0;
}

void LinkLiveness::bytes_received(std::size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  read_total_ += n;
  progress_ += n;
  if (progress_ < kProgressBytes) return;
  last_alive_ = Clock::now();
  progress_ = 0;
}

void LinkLiveness::hold() {
  std::lock_guard<std::mutex> lock(mutex_);
  held_since_ = Clock::now();
}

void LinkLiveness::resume() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!held_since_) return;
  last_alive_ += held_credit(*held_since_, Clock::now());
  held_since_.reset();
}

LinkLiveness::Clock::duration LinkLiveness::held_credit(Clock::time_point since, Clock::time_point now) const {
  return std::min<Clock::duration>(now - since, limit_);
}

bool LinkLiveness::give_reader_a_turn(MuxStream& stream, Clock::time_point now, bool late) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (drain_ && drain_->alive_at == last_alive_) {
    // This silence had its turn: wait while the reader has not yet taken what waited,
    // but no longer than a limit, whatever keeps it.
    return now < drain_->grace_until || (read_total_ < drain_->target && now - drain_->began < limit_);
  }
  const std::size_t waiting = stream.bytes_waiting();
  if (waiting == 0 && !late) return false;
  const Clock::duration grace = late ? std::min<Clock::duration>(kFrozenGrace, limit_) : Clock::duration::zero();
  drain_ = Drain{read_total_ + waiting, last_alive_, now, now + grace};
  return true;
}

void LinkLiveness::wait() {
  timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    const auto self = weak.lock();
    if (ec || !self) return;
    const auto stream = self->stream_.lock();
    if (!stream || stream->is_shut_down()) return;
    const Clock::time_point now = Clock::now();
    const bool late = now - self->timer_.expiry() > kLateSlack;
    Clock::time_point due;
    bool held = false;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      due = self->last_alive_ + self->limit_;
      if (self->held_since_) {
        held = true;
        due += self->held_credit(*self->held_since_, now);
      }
    }
    if (now >= due && self->give_reader_a_turn(*stream, now, late)) {
      self->timer_.expires_at(now + kHeldRecheck);
      self->wait();
      return;
    }
    if (now >= due) {
      // The cause first: the shutdown ends the link's tasks, and whoever watches them
      // must find it told.
      self->expired_.store(true);
      if (self->on_expired_) self->on_expired_();
      stream->shutdown();
      return;
    }
    // Held up, the deadline moves on with the clock: look again when what was left could
    // have run out.
    self->timer_.expires_at(held ? now + std::max<Clock::duration>(due - now, kHeldRecheck) : due);
    self->wait();
  });
}

}  // namespace qm::mux
