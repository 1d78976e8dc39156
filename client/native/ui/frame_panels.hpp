#pragma once
// Which of the frame's panels and windows are open: the header's panels, the session
// frame's drawers and windows, and the link counters of the last perf metrics event.
// The app object owns them; the screens read and toggle them.

#include <optional>

#include "client/native/session/perf_metrics.hpp"

namespace qm::native {

struct FramePanels {
  std::optional<PerfSnapshot> perf_snapshot;  // the link counters at the last perf metrics event
  bool show_about = false;
  bool show_transfers = false;
  bool transfers_flag = false;
  bool show_fit_controls = false;
  bool show_palette = false;
  bool show_chat = false;
  bool show_v1_features = false;
  bool v1_do_not_show = false;
  bool show_diagnostics = false;
};

}  // namespace qm::native
