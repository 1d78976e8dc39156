#pragma once
// What an open window costs while nothing happens: the frames the client builds and the
// CPU time it takes with the pointer at rest.
//
// The frames come from the client's "frames built" debug lines (target quillmarsh::frame,
// cumulative counts, written at most once a second and only on a frame), so the client
// runs with kFrameCountsLogLevel. A still window writes no line by itself: a 1-pixel
// pointer nudge builds a frame, and with it a line once a second has passed since the
// last. The span measured runs from the line after a first nudge to the first line after
// the rest, and the frames the nudges brought (their own, and the one after each that
// finds the picture unchanged) are told apart from the rest's. The CPU time is the
// client's utime + stime from /proc over the same span.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/native/testing/x11_harness.hpp"

namespace qm::native::test {

// SPDLOG_LEVEL for a client whose frames are counted.
inline constexpr const char* kFrameCountsLogLevel = "info,quillmarsh::frame=debug";

// One "frames built" line.
struct FrameCountLine {
  std::uint64_t total = 0, input = 0, woken = 0, deadline = 0;
  std::int64_t at_us = 0;  // its time stamp, microseconds since the epoch
};
// The complete "frames built" lines of `log` that begin at byte `from` or later, in order.
std::vector<FrameCountLine> frame_count_lines(std::string_view log, std::size_t from = 0);

// A process's CPU time so far (utime + stime), none once it is gone.
std::optional<double> process_cpu_seconds(pid_t pid);

// The process id of the client's window `id` on `display` (_NET_WM_PID), for a client
// the test did not start itself.
std::optional<pid_t> window_pid(const XvfbDisplay& display, const std::string& id);

struct RestFigures {
  std::uint64_t built = 0;   // every frame between the two lines
  std::uint64_t input = 0;   // of them, those that ran for input (the nudges')
  std::uint64_t woken = 0;   // ... for a wake-up from another thread
  int nudges = 0;            // pointer nudges, at the start and at the end
  double seconds = 0.0;      // between the two lines
  double cpu_seconds = 0.0;  // the client's, from the start line seen to the end line seen
  double watched_seconds = 0.0;
  std::string failure;       // why nothing could be measured, else empty

  // The frames built at rest: all but the nudges' own and the one after each.
  std::uint64_t at_rest() const;
  double cpu_share() const { return watched_seconds > 0.0 ? cpu_seconds / watched_seconds : 0.0; }
  // At most `per_second` frames a second at rest (what the window shows asks for: a
  // blinking text cursor, a figure refreshed each second) and `once` more (a notice that
  // goes at its time: the frame without it, and the one after), besides a few wake-ups
  // from other threads and what settles around the span's edges.
  bool frames_within(double per_second, int once = 0) const;
  std::string describe() const;
};

struct RestProbe {
  const XvfbDisplay& display;
  pid_t client = -1;
  std::function<std::string()> log;  // the client's log so far
  int x = 0, y = 0;                  // where the pointer rests, in display coordinates
  // Called when the rest begins (the start line came) and when it ends (before the
  // nudges that end it), for a test that watches something else over the same time.
  std::function<void()> rest_begins, rest_ends;
};

// Nudges the pointer at (x, y) until a line comes, leaves everything still for `rest`,
// then nudges until the next line: the frames and CPU time between the two lines.
RestFigures frames_at_rest(const RestProbe& probe, std::chrono::milliseconds rest = std::chrono::seconds(3));

}  // namespace qm::native::test
