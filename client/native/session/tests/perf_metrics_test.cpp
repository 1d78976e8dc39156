// The perf metrics event: the 10-second gate on whole frame seconds, the rates against
// the previous snapshot, the frame figures, and the event's 23 fields in order.

#include "client/native/session/perf_metrics.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <regex>

#include "client/core/base/log.hpp"

namespace qm::native {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The instant passed in stays the same for the whole loop, so only the frame time can open the
// gate. The gate keeps the whole second of the last event: 19.9 counts as 19, nine after 10, and
// stays shut, while 30.2 is stored as 30.
TEST(PerfMetrics, GateOpensEveryTenWholeSeconds) {
  std::atomic<std::uint64_t> gate{0};
  std::optional<PerfSnapshot> snap;
  PerfFrame f;
  const Instant now = now_mono();
  int events = 0;
  for (double t : {3.7, 9.99, 10.0, 10.5, 19.9, 20.0, 21.0, 30.2}) {
    f.frame_time = t;
    if (perf_metrics_tick(gate, snap, f, now)) ++events;
  }
  EXPECT_EQ(events, 3);  // at 10.0, 20.0 and 30.2
  EXPECT_EQ(gate.load(), 30u);
  // The frame that opens the gate next is asked for: 40.0 is 9.75 s after 30.25.
  EXPECT_EQ(perf_metrics_due_in(gate, 30.25), milliseconds(9750));
  // The 0.1 ms left is rounded up: a wait of 0 would ask for a frame while the gate is still shut.
  EXPECT_EQ(perf_metrics_due_in(gate, 39.9999), milliseconds(1));
  EXPECT_EQ(perf_metrics_due_in(gate, 40.0), milliseconds(0));
  EXPECT_EQ(perf_metrics_due_in(gate, std::numeric_limits<double>::quiet_NaN()), milliseconds(1000));

  // Converting a NaN, negative or too large double straight to an unsigned integer is undefined in
  // C++, so these inputs must give fixed results: 0, 0 and the largest value.
  EXPECT_EQ(whole_seconds(std::numeric_limits<double>::quiet_NaN()), 0u);
  EXPECT_EQ(whole_seconds(-5.0), 0u);
  EXPECT_EQ(whole_seconds(1e30), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(cpu_micros(std::nullopt), 0u);
  EXPECT_EQ(cpu_micros(0.0125f), 12500u);
  EXPECT_EQ(cpu_micros(-1.0f), 0u);
}

TEST(PerfMetrics, RatesAreAveragesSinceThePreviousEvent) {
  const Instant t0 = now_mono();
  MuxCounters before{}, after{};
  after[2] = 1'000'000;  // vnc_out_bytes
  after[0] = 5'000;      // vnc_in_bytes
  after[9] = 20;         // file_download_bytes
  EXPECT_EQ(compute_perf_rates(t0, after, std::nullopt), PerfRates{});
  PerfRates r = compute_perf_rates(t0 + seconds(10), after, PerfSnapshot{t0, before});
  // Over 10 s, 5,000 bytes in give 500 a second, 1,000,000 out give 100,000 and 20 downloaded give
  // 2.
  EXPECT_EQ(r, (PerfRates{500, 100'000, 0, 0, 2}));
  // A snapshot at the same instant divides by a millisecond; a counter that went down
  // (a new session) gives 0.
  EXPECT_EQ(compute_perf_rates(t0, after, PerfSnapshot{t0, before}).vnc_out_bps, 1'000'000'000u);
  // The snapshots are swapped here, so each unsigned difference would wrap to a huge rate if it
  // were not held at 0.
  EXPECT_EQ(compute_perf_rates(t0 + seconds(1), before, PerfSnapshot{t0, after}), PerfRates{});
}

TEST(PerfMetrics, FrameFiguresAndTheLoggedFields) {
  std::atomic<std::uint64_t> gate{0};
  std::optional<PerfSnapshot> snap;
  const Instant started = now_mono();
  PerfFrame f;
  // Frame time and the monotonic instant move separately: each tick below adds 10 s to the first,
  // just enough to open the gate, and one second to the second.
  f.frame_time = 12.0;
  f.cpu_seconds = 0.002f;
  f.rfb.started = started;
  f.rfb.frames = 5;
  f.rfb.interval_us = 0;
  f.rfb.last_frame_us = 1'000'000;
  f.rfb.texture_upload_us = 321;
  f.rfb.inflight_cap = 4;
  f.rfb.in_flight = 2;
  f.mux[1] = 7;
  f.mux[3] = 8;
  f.session_drops = 1;

  auto m = perf_metrics_tick(gate, snap, f, started + seconds(3));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->fps, 0.0);  // interval 0
  EXPECT_EQ(m->interval_us, 0u);
  // The last frame came 1 s after the start and the tick is at 3 s, which leaves 2 s.
  EXPECT_EQ(m->frame_age_us, 2'000'000u);
  EXPECT_EQ(m->imgui_cpu_us, 2000u);
  EXPECT_EQ(m->vnc_out_bps, 0u);  // first event: no snapshot yet
  ASSERT_TRUE(snap);

  f.frame_time = 22.0;
  f.rfb.interval_us = 20'000;
  f.rfb.frames = 1;  // one frame: no rate yet
  m = perf_metrics_tick(gate, snap, f, started + seconds(4));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->fps, 0.0);
  EXPECT_EQ(m->interval_us, 0u);
  f.frame_time = 32.0;
  f.rfb.frames = 2;
  m = perf_metrics_tick(gate, snap, f, started + seconds(5));
  // 1,000,000 us divided by the 20,000 us interval.
  EXPECT_EQ(m->fps, 50.0);
  EXPECT_EQ(m->interval_us, 20'000u);
  f.frame_time = 42.0;
  f.rfb.frames = 0;
  // With no frames the age is 0, though the last frame time still set would give 5 s. This result
  // isn't stored, so the event logged below is the one from 32.0.
  EXPECT_EQ(perf_metrics_tick(gate, snap, f, started + seconds(6))->frame_age_us, 0u);

  log::capture_to_memory(true);
  emit_perf_metrics(*m);
  auto lines = log::captured_lines();
  // Capture ends before the assertions, since a failed ASSERT returns at once and would leave it
  // on for later tests.
  log::capture_to_memory(false);
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_NE(line.find(" INFO quillmarsh: perf metrics frames=2 fps=50"), std::string::npos) << line;
  const char* fields[] = {"frames", "fps", "frame_age_us", "interval_us", "apply_us", "texture_upload_us",
                          "writer_wait_us", "imgui_cpu_us", "dropped_inputs", "rfb_inflight_cap", "rfb_in_flight",
                          "session_drops", "vnc_in_bps", "vnc_out_bps", "audio_bps", "audio_frames", "audio_dropped",
                          "file_up_bps", "file_down_bps", "file_upload_bytes", "file_download_bytes",
                          "mux_local_to_mux_frames", "mux_to_local_frames"};
  std::size_t at = 0;
  for (const char* name : fields) {
    // The space and the equals sign keep "frames" from matching inside "audio_frames", and
    // starting after the previous match makes a field out of order fail.
    const std::size_t p = line.find(std::string(" ") + name + "=", at);
    ASSERT_NE(p, std::string::npos) << name << " in " << line;
    at = p + 1;
  }
  std::regex field(R"( [a-z_]+=)");
  // The loop above would miss an extra field; this count does not.
  EXPECT_EQ(std::distance(std::sregex_iterator(line.begin(), line.end(), field), std::sregex_iterator()), 23);
  EXPECT_NE(line.find("texture_upload_us=321"), std::string::npos);
  EXPECT_NE(line.find("mux_to_local_frames=8"), std::string::npos);
}

}  // namespace
}  // namespace qm::native
