#pragma once
// The local monitors, for the all-screens session: one borderless window over all of
// them, and one remote screen per monitor laid side by side in one row.
//
// The layout comes from `xrandr --listmonitors`, run once per process on a thread of its
// own (never on the GUI thread, never under the UiState lock) and given up after two
// seconds. Until that probe has finished, snapshots say "pending"; afterwards they hand
// out copies of the result, which is never refreshed.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "input_bridge/input_event.hpp"

namespace qm::native {

struct LayoutMonitor {
  std::int32_t offset_x = 0;  // from the bounding box's top-left corner
  std::int32_t offset_y = 0;
  std::uint16_t remote_x = 0;  // where this monitor's slice starts in the remote desktop
  std::uint16_t remote_y = 0;  // always 0: the remote screens lie in one row
  std::uint16_t width = 0;     // pixels, at least 1
  std::uint16_t height = 0;
  friend bool operator==(const LayoutMonitor&, const LayoutMonitor&) = default;
};

struct MonitorLayout {
  std::vector<LayoutMonitor> monitors;  // sorted by x, then y; at least one
  input::Vec2 origin;                   // smallest x and y of all monitors
  input::Vec2 size;                     // the monitors' bounding box
  float total_width = 0.0f;             // sum of the widths
  float max_height = 0.0f;
  friend bool operator==(const MonitorLayout&, const MonitorLayout&) = default;
};

// Reads the longest run of ASCII digits at `pos` and leaves `pos` after it. An empty run
// or one that does not fit a signed 32-bit number fails. No sign is read.
std::optional<std::int32_t> parse_digit_run(std::string_view text, std::size_t& pos);

// The layout from the standard output of `xrandr --listmonitors`; none when no line
// describes a monitor or the monitors do not fit side by side in 65535 pixels.
std::optional<MonitorLayout> parse_xrandr_monitors(std::string_view output);

struct MonitorProbeOptions {
  std::string program = "xrandr";  // looked up on the PATH
  std::chrono::milliseconds timeout{2000};
  std::size_t max_output = 1 << 20;  // more output than this is not a monitor list
};

// Runs the program with the single argument "--listmonitors" and parses its output. No
// layout when it cannot be started, fails, runs out of time (it is then killed), writes
// too much or writes something that is not UTF-8. Blocks for as long as the program
// runs: never call it on the GUI thread.
std::optional<MonitorLayout> probe_xrandr_monitors(const MonitorProbeOptions& options = {});

enum class LayoutStatus : std::uint8_t { Pending, Absent, Present };

struct LayoutSnapshot {
  LayoutStatus status = LayoutStatus::Pending;
  std::optional<MonitorLayout> layout;  // set exactly when Present

  bool pending() const { return status == LayoutStatus::Pending; }
};

// Starts the process-wide probe on a thread of its own, once; later calls do nothing.
// The app calls it early so the result is there when a session asks for all screens.
void start_monitor_probe();

// The cached result. Starts the probe if nobody has yet, and never waits for it: only
// the cache's mutex is taken, for the copy.
LayoutSnapshot monitor_layout_snapshot();

}  // namespace qm::native
