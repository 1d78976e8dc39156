#pragma once
// The services the standalone stand-in runs besides its broker listeners.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/workspace-sim/mux_server.hpp"
#include "server/workspace-sim/workspace_sim.hpp"

namespace qm::sim {

struct StandaloneOptions {
  bool mux = true;                          // run the multiplex listener
  bool mux_tls = false;                     // TLS on it, with the stand-in's test CA
  std::optional<std::string> rfb_bridge;    // "host:port" of an RFB server for channel 1
  bool print_demo = false;                  // grant printing and send each session one print job
  // Grants both clipboard abilities and puts this text on the client's clipboard once a
  // session is welcomed.
  std::optional<std::string> clipboard_text;
  std::vector<std::string> abilities;       // granted in the Welcome ("audio", "chat", ...)
  bool greet = false;                       // greet in the chat, play a short tone, answer chat
  std::optional<LinkFaultPlan> fault;       // how each session's link fails, once it has carried enough
  std::optional<std::uint64_t> stalled_download;  // offer each session a download that stops half way
};

// Adds every further listener of the standalone program: the multiplex listener, whose
// address the broker's session answers then name, and whose Welcome grants the config's
// abilities.
void add_default_services(WorkspaceSim& sim, const StandaloneOptions& options);

}  // namespace qm::sim
