#pragma once
// The services the standalone stand-in runs besides its broker listeners.

#include <optional>
#include <string>

#include "server/workspace-sim/workspace_sim.hpp"

namespace qm::sim {

struct StandaloneOptions {
  bool mux = true;                          // run the multiplex listener
  bool mux_tls = false;                     // TLS on it, with the stand-in's test CA
  std::optional<std::string> rfb_bridge;    // "host:port" of an RFB server for channel 1
};

// Adds every further listener of the standalone program: the multiplex listener, whose
// address the broker's session answers then name, and whose Welcome grants the config's
// abilities.
void add_default_services(WorkspaceSim& sim, const StandaloneOptions& options);

}  // namespace qm::sim
