#pragma once
// How the GUI thread sleeps between frames: until the window system has an event for it,
// another thread asks for a frame, or the time is up.
//
// SDL's own wait reads the X connection a dozen times around each sleep; at 30 frames a
// second on an idle window those reads were most of the client's CPU. On X11 this reads
// the connection once, then sleeps in one poll() on the connection and an eventfd that
// other threads signal. Anywhere else (no X connection or no eventfd) it falls back to
// SDL's wait and an SDL user event.

#include <atomic>
#include <cstdint>

#include <SDL2/SDL_events.h>

struct SDL_Window;

namespace qm::native {

class FrameWaiter {
 public:
  explicit FrameWaiter(SDL_Window* window);
  ~FrameWaiter();
  FrameWaiter(const FrameWaiter&) = delete;
  FrameWaiter& operator=(const FrameWaiter&) = delete;

  // Any thread. Requests made before the GUI thread gets to them add nothing.
  void wake();

  // GUI thread. Moves the window system's pending events into SDL's queue, then, unless
  // an event is queued already or a wake is pending, sleeps for up to `timeout_ms` (below
  // zero: for as long as it takes). Afterwards the caller drains SDL's queue with
  // SDL_PeepEvents. True when a wake came.
  bool wait(int timeout_ms);

  // GUI thread, for each drained event: true for the fallback's own wake event (which
  // the caller then drops).
  bool take(const SDL_Event& e);

  // Whether the sleep is the poll() on the X connection rather than SDL's wait.
  bool polls_connection() const { return x_fd_ >= 0 && wake_fd_ >= 0; }

 private:
  void drain_wake_fd();

  int x_fd_ = -1;
  int wake_fd_ = -1;
  std::uint32_t event_type_ = static_cast<std::uint32_t>(-1);
  std::atomic<bool> pending_{false};
};

}  // namespace qm::native
