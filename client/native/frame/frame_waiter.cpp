/*
 * Puts the GUI thread to sleep in wait() and lets wake() end that sleep through the shared flag
 * pending_. wake() sets the flag before it signals, and a call that finds it already set sends no
 * second signal. On the poll() path wait() clears the flag and reports it; on the SDL path wait()
 * returns false, and take() clears it once the caller drains the event.
 */
#include "client/native/frame/frame_waiter.hpp"

#include <SDL2/SDL_syswm.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace qm::native {

namespace {

int x_connection_fd(SDL_Window* window) {
#if defined(SDL_VIDEO_DRIVER_X11)
  SDL_SysWMinfo info;
  // SDL reads this version to tell the layout of `info`, so it is set before the call.
  SDL_VERSION(&info.version);
  if (window && SDL_GetWindowWMInfo(window, &info) == SDL_TRUE && info.subsystem == SDL_SYSWM_X11 &&
      info.info.x11.display) {
    return XConnectionNumber(info.info.x11.display);
  }
#else
  (void)window;
#endif
  return -1;
}

}  // namespace

FrameWaiter::FrameWaiter(SDL_Window* window) : x_fd_(x_connection_fd(window)) {
  // If this fails, wake_fd_ stays negative and the SDL event is registered instead.
  if (x_fd_ >= 0) wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!polls_connection()) event_type_ = SDL_RegisterEvents(1);
}

FrameWaiter::~FrameWaiter() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void FrameWaiter::wake() {
  if (pending_.exchange(true)) return;
  if (polls_connection()) {
    const std::uint64_t one = 1;
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    return;
  }
  if (event_type_ == static_cast<std::uint32_t>(-1)) return;
  SDL_Event e{};
  e.type = event_type_;
  // An event that was not queued never reaches take(), so the flag is cleared for a later wake()
  // to try again.
  if (SDL_PushEvent(&e) != 1) pending_.store(false);
}

void FrameWaiter::drain_wake_fd() {
  std::uint64_t count = 0;
  while (::read(wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

bool FrameWaiter::wait(int timeout_ms) {
  if (!polls_connection()) {
    // The event stays queued for the caller's drain.
    if (timeout_ms != 0) {
      SDL_WaitEventTimeout(nullptr, timeout_ms < 0 ? -1 : timeout_ms);
    } else {
      SDL_PumpEvents();
    }
    return false;
  }
  // Reads whatever the connection holds and flushes our own requests, so a sleep on the
  // socket cannot miss an event Xlib has already taken in.
  SDL_PumpEvents();
  if (timeout_ms != 0 && !pending_.load() &&
      SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) <= 0) {
    pollfd fds[2] = {{x_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, timeout_ms < 0 ? -1 : timeout_ms) > 0) {
      // Left unread, the counter would make the next poll() return at once.
      if (fds[1].revents != 0) drain_wake_fd();
      if (fds[0].revents != 0) SDL_PumpEvents();
    }
  }
  return pending_.exchange(false);
}

bool FrameWaiter::take(const SDL_Event& e) {
  if (event_type_ == static_cast<std::uint32_t>(-1) || e.type != event_type_) return false;
  pending_.store(false);
  return true;
}

}  // namespace qm::native
