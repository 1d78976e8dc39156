#pragma once
// When the window wants its next frame, besides input and wake-ups. Between frames the
// GUI thread sleeps until input arrives, another thread wakes it (a task published
// something) or the earliest time asked for here while the last frame was built comes.
// Whatever shows time passing by itself (a spinner, an elapsed time) or must act again
// later without input (a retry, a held-back send, a periodic event) asks here for its
// next frame. GUI thread only.

#include <chrono>
#include <optional>

namespace qm::native::ui {

// About one frame of an animation: the pace a moving picture keeps.
inline constexpr std::chrono::milliseconds kFramePeriod{33};

void request_frame_after(std::chrono::milliseconds delay);
// The shell, once per frame: the earliest request made since the last call, cleared.
std::optional<std::chrono::milliseconds> take_frame_request();

}  // namespace qm::native::ui
