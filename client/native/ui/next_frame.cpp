/*
 * Keeps one pending delay, the shortest requested since the last take, which empties it; nothing
 * locks it, so calls must not overlap across threads.
 */
#include "client/native/ui/next_frame.hpp"

#include <utility>

namespace qm::native::ui {

namespace {
std::optional<std::chrono::milliseconds>& earliest() {
  static std::optional<std::chrono::milliseconds> at;
  return at;
}
}  // namespace

void request_frame_after(std::chrono::milliseconds delay) {
  auto& at = earliest();
  if (delay < std::chrono::milliseconds(0)) delay = std::chrono::milliseconds(0);
  // Requests for 500, 200, then 300 ms leave 200.
  if (!at || delay < *at) at = delay;
}

std::optional<std::chrono::milliseconds> take_frame_request() { return std::exchange(earliest(), std::nullopt); }

}  // namespace qm::native::ui
