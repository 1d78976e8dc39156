#pragma once
// Wall and monotonic time. Conversions saturate instead of wrapping, so a clock set
// before 1970 or a far-future deadline never produces a nonsense number.

#include <chrono>
#include <cstdint>
#include <string>

namespace qm {

using MonoClock = std::chrono::steady_clock;
using Instant = MonoClock::time_point;

inline Instant now_mono() { return MonoClock::now(); }

// Microseconds / milliseconds / whole seconds since the Unix epoch; 0 before it.
std::uint64_t unix_micros_now();
std::uint64_t unix_millis_now();
std::uint64_t unix_secs_now();
std::uint64_t unix_micros(std::chrono::system_clock::time_point t);

// Saturating duration conversions: negative durations give 0.
std::uint64_t saturating_micros(std::chrono::nanoseconds d);
std::uint64_t saturating_millis(std::chrono::nanoseconds d);

// A bound as the user reads it: "15 s" for whole seconds, else "300 ms".
std::string duration_text(std::chrono::milliseconds d);

// Elapsed time since `since`, never negative.
inline std::chrono::nanoseconds elapsed_since(Instant since) {
  auto d = now_mono() - since;
  return d.count() < 0 ? std::chrono::nanoseconds(0) : std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

}  // namespace qm
