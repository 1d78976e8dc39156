/*
 * Reads the remote desktop and link counters into plain values, and turns them into one set of log
 * fields when enough frame time has passed. Two pieces of state link the events: an atomic gate
 * with the second of the last one, and a snapshot of the link counters that the next rates are
 * measured from. A frame first has to win the gate; only then are the rates computed and the
 * snapshot replaced. Arithmetic on counters and times saturates, so odd input gives 0 or a maximum
 * and does not wrap.
 */
#include "client/native/session/perf_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "client/core/base/log.hpp"
#include "client/core/link/mux_stats.hpp"
#include "client/core/rfb/rfb_handle.hpp"

namespace qm::native {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Truncation toward zero; NaN and negatives give 0, 2^64 and above the maximum.
std::uint64_t to_u64(double v) {
  if (!(v > 0.0)) return 0;
  // The literal is 2^64, the first double too large for the cast, whose result would be undefined.
  if (v >= 18446744073709551616.0) return kU64Max;
  return static_cast<std::uint64_t>(v);
}

// A counter that is lower than before, as after a restart from zero, counts as no progress instead
// of wrapping to a huge number.
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint32_t as_u32(std::uint64_t v) {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(v);
}

}  // namespace

// Each counter is loaded on its own with relaxed order, so the values may stem from slightly
// different moments. That is enough for a log line, but not for logic that needs them to agree.
RfbReadings read_rfb_stats(const rfb::RfbStats& s) {
  RfbReadings r;
  r.frames = s.frames.load(std::memory_order_relaxed);
  r.last_frame_us = s.last_frame_us.load(std::memory_order_relaxed);
  r.interval_us = s.interval_us.load(std::memory_order_relaxed);
  r.dropped_inputs = s.dropped_inputs.load(std::memory_order_relaxed);
  r.inflight_cap = as_u32(s.inflight_cap.load(std::memory_order_relaxed));
  r.in_flight = as_u32(s.in_flight.load(std::memory_order_relaxed));
  r.apply_us = s.apply_us.load(std::memory_order_relaxed);
  r.writer_wait_us = s.writer_wait_us.load(std::memory_order_relaxed);
  r.texture_upload_us = s.texture_upload_us.load(std::memory_order_relaxed);
  r.started = s.started;
  return r;
}

MuxCounters read_mux_stats(const mux::MuxStats& s) {
  auto ld = [](const std::atomic<std::uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  // The order matters, since the code below picks counters by index: 0, 2, 4, 7 and 9 are the byte
  // counts behind the rates, 1, 3 and 5 are frame counts, and 6 is the dropped audio.
  return {ld(s.vnc_in_bytes),        ld(s.mux_local_to_mux_frames), ld(s.vnc_out_bytes),
          ld(s.mux_to_local_frames), ld(s.audio_bytes),             ld(s.audio_frames),
          ld(s.audio_dropped),       ld(s.file_upload_bytes),       ld(s.file_upload_frames),
          ld(s.file_download_bytes), ld(s.file_download_frames)};
}

std::uint64_t whole_seconds(double t) { return to_u64(std::trunc(t)); }

std::uint64_t cpu_micros(std::optional<float> seconds) {
  if (!seconds) return 0;
  const float us = *seconds * 1'000'000.0f;
  return to_u64(static_cast<double>(us));
}

PerfRates compute_perf_rates(Instant now, const MuxCounters& current, const std::optional<PerfSnapshot>& previous) {
  if (!previous) return {};
  const auto elapsed = now - previous->at;
  double d = elapsed.count() > 0 ? std::chrono::duration<double>(elapsed).count() : 0.0;
  // The floor keeps the division below from dividing by zero when both instants are equal or run
  // backwards.
  if (d < 0.001) d = 0.001;
  // 5,000,000 more bytes over 10 seconds give 500,000: bytes per second, not bits.
  auto rate = [&](std::size_t i) { return to_u64(static_cast<double>(sat_sub(current[i], previous->mux[i])) / d); };
  return PerfRates{rate(0), rate(2), rate(4), rate(7), rate(9)};
}

std::atomic<std::uint64_t>& last_perf_second() {
  static std::atomic<std::uint64_t> gate{0};
  return gate;
}

namespace {
// Near the maximum, adding 10 would wrap to a small second and open the gate at once.
std::uint64_t due_second(std::uint64_t last) { return last > kU64Max - 10 ? kU64Max : last + 10; }
}  // namespace

// With the gate at 20 the next event is due at 30, so a frame time of 27.25 gives 2750 ms.
std::chrono::milliseconds perf_metrics_due_in(const std::atomic<std::uint64_t>& gate, double frame_time) {
  const std::uint64_t due = due_second(gate.load(std::memory_order_relaxed));
  if (whole_seconds(frame_time) >= due) return std::chrono::milliseconds(0);
  // Rounded up, so the frame asked for lies in the due second.
  const double wait = std::ceil((static_cast<double>(due) - frame_time) * 1000.0);
  // A NaN frame time counts as second 0 above, which is never due, and makes the wait NaN as well.
  if (!std::isfinite(wait)) return std::chrono::seconds(1);  // no usable frame time: look again later
  // The upper bound keeps the value within what the integer cast can hold.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::clamp(wait, 1.0, 1.0e9)));
}

std::optional<PerfMetrics> perf_metrics_tick(std::atomic<std::uint64_t>& gate, std::optional<PerfSnapshot>& snapshot,
                                             const PerfFrame& frame, Instant now) {
  const std::uint64_t s = whole_seconds(frame.frame_time);
  std::uint64_t last = gate.load();
  // The gate starts at 0, so the first event comes no earlier than second 10.
  if (s < due_second(last)) return std::nullopt;
  // Stores `s` only if the gate still holds the value tested above, so of several callers in the
  // same second one goes on. The others leave with their snapshot untouched, and their next rates
  // cover the longer span.
  if (!gate.compare_exchange_strong(last, s)) return std::nullopt;

  const RfbReadings& r = frame.rfb;
  PerfMetrics m;
  m.frames = r.frames;
  const bool two_frames = r.frames > 1;
  // An interval needs two frames; until then both it and the rate are reported as 0. 20,000 us
  // between frames gives 50 fps.
  m.fps = two_frames && r.interval_us != 0 ? 1'000'000.0 / static_cast<double>(r.interval_us) : 0.0;
  if (r.frames != 0) {
    const auto since_start = now - r.started;
    const std::uint64_t us = since_start.count() > 0 ? saturating_micros(since_start) : 0;
    // `last_frame_us` is taken as time since `started`: 5,000,000 us after the start, a last frame
    // at 4,980,000 is 20,000 us old. A frame stamped later than `now` gives 0.
    m.frame_age_us = sat_sub(us, r.last_frame_us);
  }
  m.interval_us = two_frames ? r.interval_us : 0;
  m.apply_us = r.apply_us;
  m.texture_upload_us = r.texture_upload_us;
  m.writer_wait_us = r.writer_wait_us;
  m.imgui_cpu_us = cpu_micros(frame.cpu_seconds);
  m.dropped_inputs = r.dropped_inputs;
  m.rfb_inflight_cap = r.inflight_cap;
  m.rfb_in_flight = r.in_flight;
  m.session_drops = frame.session_drops;

  // The rates have to come before the snapshot is replaced, or they would compare the counters
  // with themselves.
  const PerfRates rates = compute_perf_rates(now, frame.mux, snapshot);
  snapshot = PerfSnapshot{now, frame.mux};
  m.vnc_in_bps = rates.vnc_in_bps;
  m.vnc_out_bps = rates.vnc_out_bps;
  m.audio_bps = rates.audio_bps;
  // The frame, drop and byte counts here are running totals, unlike the rates beside them.
  m.audio_frames = frame.mux[5];
  m.audio_dropped = frame.mux[6];
  m.file_up_bps = rates.file_up_bps;
  m.file_down_bps = rates.file_down_bps;
  m.file_upload_bytes = frame.mux[7];
  m.file_download_bytes = frame.mux[9];
  m.mux_local_to_mux_frames = frame.mux[1];
  m.mux_to_local_frames = frame.mux[3];
  return m;
}

void emit_perf_metrics(const PerfMetrics& m) {
  log::info("quillmarsh", "perf metrics",
            {{"frames", m.frames},
             {"fps", m.fps},
             {"frame_age_us", m.frame_age_us},
             {"interval_us", m.interval_us},
             {"apply_us", m.apply_us},
             {"texture_upload_us", m.texture_upload_us},
             {"writer_wait_us", m.writer_wait_us},
             {"imgui_cpu_us", m.imgui_cpu_us},
             {"dropped_inputs", m.dropped_inputs},
             {"rfb_inflight_cap", m.rfb_inflight_cap},
             {"rfb_in_flight", m.rfb_in_flight},
             {"session_drops", m.session_drops},
             {"vnc_in_bps", m.vnc_in_bps},
             {"vnc_out_bps", m.vnc_out_bps},
             {"audio_bps", m.audio_bps},
             {"audio_frames", m.audio_frames},
             {"audio_dropped", m.audio_dropped},
             {"file_up_bps", m.file_up_bps},
             {"file_down_bps", m.file_down_bps},
             {"file_upload_bytes", m.file_upload_bytes},
             {"file_download_bytes", m.file_download_bytes},
             {"mux_local_to_mux_frames", m.mux_local_to_mux_frames},
             {"mux_to_local_frames", m.mux_to_local_frames}});
}

}  // namespace qm::native
