#pragma once
// The session's diagnostics: a metadata-only snapshot a user can read out to support.
// Built by the frame each frame the window is shown, from the session state, the slots
// (each locked once, released before the next) and atomic counters; drawn as rows. No
// token, password, typed text, clipboard or file content is ever part of it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/core/base/time.hpp"
#include "client/native/app/connected_session.hpp"

namespace qm::native {

struct DiagnosticsSnapshot {
  std::optional<std::uint64_t> frame_age_us;  // absent before the first update
  bool fps_valid = false;                     // two updates or more
  std::uint64_t interval_us = 0;
  std::uint64_t frames = 0;
  std::uint64_t dropped_inputs = 0;
  std::uint64_t apply_us = 0;
  std::uint64_t writer_wait_us = 0;
  std::uint64_t texture_upload_us = 0;
  std::uint32_t inflight_cap = 0;
  std::uint32_t in_flight = 0;
  std::string multiplex_address;
  std::string abilities_text;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::array<std::uint64_t, 11> link_counters{};
  std::uint64_t session_drops = 0;
  bool clipboard_enabled = false;
  bool file_upload = false;
  bool file_download = false;
  bool print_picker = false;
  DisplayMode display_mode = DisplayMode::SharpText;
};

// The granted abilities by name, joined by ", "; "view-only session" with none.
std::string abilities_text(const Abilities& abilities);

// "512 B", "1.5 KiB", "3.0 MiB", "1.2 GiB".
std::string diagnostics_byte_size(std::uint64_t bytes);

DiagnosticsSnapshot make_diagnostics_snapshot(const ConnectedSession& session, Instant now);

struct DiagnosticsRow {
  std::string key;
  std::string value;
  friend bool operator==(const DiagnosticsRow&, const DiagnosticsRow&) = default;
};

// The live session's rows in their groups (a separator goes before each group): the
// session, the remote desktop's counters, the link's traffic.
std::vector<std::vector<DiagnosticsRow>> diagnostics_sections(const DiagnosticsSnapshot& snapshot);

}  // namespace qm::native
