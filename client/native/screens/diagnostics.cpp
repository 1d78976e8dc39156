/*
 * Turns a connected session into rows of text in two steps. The first copies counters, geometry
 * and slot contents into a plain snapshot, and the second formats that snapshot without going back
 * to the session. Parts of the session that are absent leave the snapshot's defaults in place, so
 * the rows still appear, with zeros, "no" or "disabled".
 */
#include "client/core/base/text.hpp"
#include "client/core/link/mux_stats.hpp"
#include "client/core/link/session_links.hpp"
#include "client/core/rfb/rfb_handle.hpp"
#include "client/native/screens/diagnostics.hpp"

#include <cstdio>

#include "client/native/session/perf_metrics.hpp"

namespace qm::native {

// Strips the "allowed: " lead from the shared summary, since the row already has its own key. A
// summary that starts otherwise passes through whole.
std::string abilities_text(const Abilities& a) {
  std::string s = allowed_summary(a);
  constexpr std::string_view prefix = "allowed: ";
  if (s.starts_with(prefix)) s.erase(0, prefix.size());
  return s;
}

// The unit is chosen before rounding, so a value just under a limit keeps the smaller unit: 1536
// gives "1.5 KiB", and 1048575 gives "1024.0 KiB", not "1.0 MiB".
std::string diagnostics_byte_size(std::uint64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  char buf[64];
  const double d = static_cast<double>(n);
  if (n < 1024ull * 1024) {
    std::snprintf(buf, sizeof(buf), "%.1f KiB", d / 1024.0);
  } else if (n < 1024ull * 1024 * 1024) {
    std::snprintf(buf, sizeof(buf), "%.1f MiB", d / (1024.0 * 1024.0));
  } else {
    std::snprintf(buf, sizeof(buf), "%.1f GiB", d / (1024.0 * 1024.0 * 1024.0));
  }
  return buf;
}

DiagnosticsSnapshot make_diagnostics_snapshot(const ConnectedSession& session, Instant now) {
  DiagnosticsSnapshot s;
  if (session.rfb && session.rfb->stats) {
    const RfbReadings r = read_rfb_stats(*session.rfb->stats);
    s.frames = r.frames;
    s.interval_us = r.interval_us;
    s.dropped_inputs = r.dropped_inputs;
    s.inflight_cap = r.inflight_cap;
    s.in_flight = r.in_flight;
    s.apply_us = r.apply_us;
    s.writer_wait_us = r.writer_wait_us;
    s.texture_upload_us = r.texture_upload_us;
    // An interval needs two frames to lie between; with fewer, the rate is shown as 0.0.
    s.fps_valid = r.frames >= 2;
    if (r.frames > 0) {
      const auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - r.started).count();
      const auto us = since > 0 ? static_cast<std::uint64_t>(since) : 0;
      // Both times count from r.started: 5000000 us elapsed with the last frame at 4980000 gives
      // an age of 20000 us. The subtraction is unsigned, so a frame stamped later than `now` must
      // become 0 here instead of wrapping to a huge number.
      s.frame_age_us = us > r.last_frame_us ? us - r.last_frame_us : 0;
    }
  }
  s.multiplex_address = shown_text(session.multiplex);  // as the broker gave it
  s.abilities_text = abilities_text(session.abilities);
  s.width = session.welcome.geometry.first;
  s.height = session.welcome.geometry.second;
  if (session.mux_stats) s.link_counters = read_mux_stats(*session.mux_stats);
  s.session_drops = session_drops.load(std::memory_order_relaxed);
  if (session.links) {
    s.clipboard_enabled = session.links->clipboard_sync_active->load();
    // Each slot is locked for one read and released before the next.
    if (auto up = session.links->upload.copy()) s.file_upload = up->abilities.file_upload;
    if (auto up = session.links->upload.copy()) s.file_download = up->abilities.file_download;
    s.print_picker = session.links->print_link.has_value();
  }
  s.display_mode = session.view.display_mode;
  return s;
}

std::vector<std::vector<DiagnosticsRow>> diagnostics_sections(const DiagnosticsSnapshot& s) {
  auto yes_no = [](bool b) { return std::string(b ? "yes" : "no"); };
  char fps[32];
  // Frames per second from the microseconds between frames: 40000 us gives 25.0. The zero test
  // keeps the division defined.
  const double rate = (s.fps_valid && s.interval_us != 0) ? 1000000.0 / static_cast<double>(s.interval_us) : 0.0;
  std::snprintf(fps, sizeof(fps), "%.1f", rate);
  auto us = [](std::uint64_t v) { return std::to_string(v) + " us"; };
  // The order of groups and rows is the order shown. A frame age that is still absent reads "0
  // us", and the traffic rows pick fixed positions of link_counters, so they depend on the order
  // read_mux_stats fills.
  return {
      {
          {"Session", "live"},
          {"Server", s.multiplex_address},
          {"Geometry", std::to_string(s.width) + "x" + std::to_string(s.height)},
          {"Abilities", s.abilities_text},
          {"Clipboard", s.clipboard_enabled ? "enabled" : "disabled"},
          {"File upload", yes_no(s.file_upload)},
          {"File download", yes_no(s.file_download)},
          {"Print picker", yes_no(s.print_picker)},
          {"Display mode", std::string(display_mode_label(s.display_mode))},
          {"Display strategy", std::string(display_mode_description(s.display_mode))},
          {"Session drops", std::to_string(s.session_drops)},
      },
      {
          {"RFB frames", std::to_string(s.frames)},
          {"RFB fps", fps},
          {"Frame age", us(s.frame_age_us.value_or(0))},
          {"Texture upload", us(s.texture_upload_us)},
          {"Apply", us(s.apply_us)},
          {"Dropped inputs", std::to_string(s.dropped_inputs)},
          {"RFB cap", std::to_string(s.inflight_cap)},
          {"RFB in-flight", std::to_string(s.in_flight)},
      },
      {
          {"Mux local->remote", diagnostics_byte_size(s.link_counters[0])},
          {"Mux remote->local", diagnostics_byte_size(s.link_counters[2])},
          {"File upload bytes", diagnostics_byte_size(s.link_counters[7])},
          {"File download bytes", diagnostics_byte_size(s.link_counters[9])},
      },
  };
}

}  // namespace qm::native
