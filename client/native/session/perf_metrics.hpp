#pragma once
// The "perf metrics" log event: while a workspace session is on screen, at most one
// line every 10 seconds with the remote desktop's frame timing, the update scheduler's
// state, the link's traffic rates by kind and the GUI's own CPU time. The rates are
// averages since the previous event, from a snapshot of the link counters kept between
// events.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "client/core/base/time.hpp"

namespace qm::rfb {
struct RfbStats;
}
namespace qm::mux {
struct MuxStats;
}

namespace qm::native {

// The eleven link counters, in the order of MuxStats.
using MuxCounters = std::array<std::uint64_t, 11>;

struct PerfSnapshot {
  Instant at;
  MuxCounters mux{};
};

struct PerfRates {
  std::uint64_t vnc_in_bps = 0;
  std::uint64_t vnc_out_bps = 0;
  std::uint64_t audio_bps = 0;
  std::uint64_t file_up_bps = 0;
  std::uint64_t file_down_bps = 0;
  friend bool operator==(const PerfRates&, const PerfRates&) = default;
};

// The remote desktop's counters as read for one event.
struct RfbReadings {
  std::uint64_t frames = 0;
  std::uint64_t last_frame_us = 0;
  std::uint64_t interval_us = 0;
  std::uint64_t dropped_inputs = 0;
  std::uint32_t inflight_cap = 0;
  std::uint32_t in_flight = 0;
  std::uint64_t apply_us = 0;
  std::uint64_t writer_wait_us = 0;
  std::uint64_t texture_upload_us = 0;
  Instant started;
};

RfbReadings read_rfb_stats(const rfb::RfbStats& stats);
MuxCounters read_mux_stats(const mux::MuxStats& stats);

// The 23 fields of the event, in order.
struct PerfMetrics {
  std::uint64_t frames = 0;
  double fps = 0.0;
  std::uint64_t frame_age_us = 0;
  std::uint64_t interval_us = 0;
  std::uint64_t apply_us = 0;
  std::uint64_t texture_upload_us = 0;
  std::uint64_t writer_wait_us = 0;
  std::uint64_t imgui_cpu_us = 0;
  std::uint64_t dropped_inputs = 0;
  std::uint32_t rfb_inflight_cap = 0;
  std::uint32_t rfb_in_flight = 0;
  std::uint64_t session_drops = 0;
  std::uint64_t vnc_in_bps = 0;
  std::uint64_t vnc_out_bps = 0;
  std::uint64_t audio_bps = 0;
  std::uint64_t audio_frames = 0;
  std::uint64_t audio_dropped = 0;
  std::uint64_t file_up_bps = 0;
  std::uint64_t file_down_bps = 0;
  std::uint64_t file_upload_bytes = 0;
  std::uint64_t file_download_bytes = 0;
  std::uint64_t mux_local_to_mux_frames = 0;
  std::uint64_t mux_to_local_frames = 0;
};

// The frame time's whole seconds: truncated, NaN and negatives 0, saturating.
std::uint64_t whole_seconds(double t);
// The previous frame's CPU time in microseconds (0 when the shell reports none).
std::uint64_t cpu_micros(std::optional<float> seconds);

// Byte rates since `previous` (all 0 without one), over at least a millisecond.
PerfRates compute_perf_rates(Instant now, const MuxCounters& current, const std::optional<PerfSnapshot>& previous);

// The process-wide gate: the whole frame second of the last event, 0 at start.
std::atomic<std::uint64_t>& last_perf_second();

struct PerfFrame {
  double frame_time = 0.0;               // seconds since the input bridge started
  std::optional<float> cpu_seconds;      // the shell's CPU time of the previous frame
  RfbReadings rfb;
  MuxCounters mux{};
  std::uint64_t session_drops = 0;
};

// The cheap test of every session frame: how long after this frame time the gate opens
// (zero: it would open now). The frame of that moment must come without input.
std::chrono::milliseconds perf_metrics_due_in(const std::atomic<std::uint64_t>& gate, double frame_time);

// One session frame's share of the event: nothing until 10 whole seconds have passed
// since the last event (and only for the caller that wins the gate); then the fields,
// with `snapshot` moved on to these counters whether or not the event is written.
std::optional<PerfMetrics> perf_metrics_tick(std::atomic<std::uint64_t>& gate, std::optional<PerfSnapshot>& snapshot,
                                             const PerfFrame& frame, Instant now);

// Writes the event: info, target `quillmarsh`, "perf metrics", the 23 fields.
void emit_perf_metrics(const PerfMetrics& m);

}  // namespace qm::native
