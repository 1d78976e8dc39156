/*
 * Turns wall-clock readings and chrono durations into unsigned counts, and durations into short
 * text. The three "now" functions share one clock reader. The microsecond and millisecond ones
 * pass its reading through the saturating converters, so a time before 1970 comes out as 0.
 */
#include "client/core/base/time.hpp"

#include <time.h>

namespace qm {

std::uint64_t saturating_micros(std::chrono::nanoseconds d) {
  // The sign is tested before the cast, since a negative count cast to unsigned would become a
  // huge number.
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count()) / 1000u;
}

std::uint64_t saturating_millis(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count()) / 1000000u;
}

std::string duration_text(std::chrono::milliseconds d) {
  // 15000 gives "15 s", 1500 leaves a remainder and gives "1500 ms", and 0 gives "0 s".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

std::uint64_t unix_micros(std::chrono::system_clock::time_point t) {
  return saturating_micros(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()));
}

namespace {
// clock_gettime(CLOCK_REALTIME) is the precise wall clock here.
std::chrono::nanoseconds wall_since_epoch() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return std::chrono::nanoseconds(0);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}
}  // namespace

std::uint64_t unix_micros_now() { return saturating_micros(wall_since_epoch()); }
std::uint64_t unix_millis_now() { return saturating_millis(wall_since_epoch()); }
std::uint64_t unix_secs_now() {
  auto d = wall_since_epoch();
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace qm
