#include "client/core/link/session_links.hpp"
#include "client/core/rfb/rfb_session.hpp"
#include "client/native/app/connected_session.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "client/core/runtime/runtime.hpp"
#include "client/core/runtime/timers.hpp"
#include "client/native/app/account_setup.hpp"
#include "client/native/session/session_view.hpp"

namespace qm::native {

struct LinkDrain {
  rt::RuntimeHandle runtime;
  rt::JoinHandle<void> runner;
};

std::shared_ptr<LinkDrain> make_link_drain(const rt::RuntimeHandle& runtime, const rt::JoinHandle<void>& runner) {
  return std::make_shared<LinkDrain>(LinkDrain{runtime, runner});
}

namespace {

// The ends whose links are not shut yet, for the process's end to wait on.
struct PendingEnds {
  std::mutex mutex;
  std::vector<rt::JoinHandle<void>> tasks;
};
PendingEnds& pending_ends() {
  static PendingEnds* ends = new PendingEnds;  // never destroyed: detached threads may end sessions late
  return *ends;
}

void add_pending_end(rt::JoinHandle<void> task) {
  PendingEnds& p = pending_ends();
  std::lock_guard lock(p.mutex);
  std::erase_if(p.tasks, [](const rt::JoinHandle<void>& t) { return t.is_finished(); });
  p.tasks.push_back(std::move(task));
}

// Shuts the link once its runner has ended, which it does when the link has forwarded the
// end of the client's messages (or when the link failed), or after the bound.
void close_when_drained(const LinkDrain& drain, mux::MuxLinkCloser closer) {
  rt::JoinHandle<void> task = rt::spawn(
      drain.runtime,
      [runner = drain.runner, closer]() -> rt::Task<void> {
        // Shut however this ends: drained, timed out or cancelled by the runtime's shutdown.
        struct CloseAtEnd {
          mux::MuxLinkCloser closer;
          ~CloseAtEnd() { closer.close(); }
        } at_end{closer};
        // Spawned from a worker (a session ended by a task), it may start inside the
        // spawner's call: it steps out of that first.
        co_await boost::asio::post(boost::asio::use_awaitable);
        (void)co_await rt::with_timeout(kLinkDrainBound, runner.wait());
      },
      "session_link_drain");
  // A runtime that no longer runs tasks never started it.
  if (task.is_finished()) {
    closer.close();
    return;
  }
  add_pending_end(std::move(task));
}

}  // namespace

bool wait_for_session_ends(std::chrono::milliseconds bound) {
  std::vector<rt::JoinHandle<void>> tasks;
  {
    PendingEnds& p = pending_ends();
    std::lock_guard lock(p.mutex);
    tasks.swap(p.tasks);
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool all = true;
  for (const rt::JoinHandle<void>& t : tasks) {
    const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    if (!t.blocking_join_for(left)) all = false;
  }
  return all;
}

SessionEndGuard& SessionEndGuard::operator=(SessionEndGuard&& o) noexcept {
  if (this != &o) {
    end();
    links_ = std::move(o.links_);
    closer_ = std::move(o.closer_);
    drain_ = std::move(o.drain_);
  }
  return *this;
}

void SessionEndGuard::end(bool drain) {
  if (auto links = std::move(links_)) {
    links->user_disconnected->store(true);
    links->stop_requested->store(true);
    links->clipboard_sync_active->store(false);
  }
  // Shutting the connection and the link's RFB pipe end ends every task of the link at
  // its current or next wait, and the viewer reads the end of its stream.
  mux::MuxLinkCloser closer = std::exchange(closer_, mux::MuxLinkCloser());
  const std::shared_ptr<LinkDrain> waits_on = std::move(drain_);
  if (drain && waits_on && waits_on->runner.valid() && !waits_on->runner.is_finished()) {
    close_when_drained(*waits_on, std::move(closer));
  } else {
    closer.close();
  }
}

ConnectedSession::ConnectedSession() = default;
ConnectedSession::~ConnectedSession() { end(); }
ConnectedSession::ConnectedSession(ConnectedSession&&) noexcept = default;

ConnectedSession& ConnectedSession::operator=(ConnectedSession&& o) noexcept {
  // The session shown until now ends as any other does, its keys included.
  if (this != &o) {
    std::destroy_at(this);
    std::construct_at(this, std::move(o));
  }
  return *this;
}

void ConnectedSession::end() {
  bool finished = false;
  if (rfb) {
    release_held_keys(*rfb, view);
    finished = rfb->finish_sending();
  }
  end_guard.end(finished);
}

}  // namespace qm::native
