#include "server/workspace-sim/sim_services.hpp"

#include "server/workspace-sim/mux_server.hpp"

namespace qm::sim {

void add_default_services(WorkspaceSim& sim, const StandaloneOptions& options) {
  if (!options.mux) return;
  MuxServerOptions mux;
  mux.bind_address = sim.config().bind_address;
  mux.tls = options.mux_tls;
  mux.rfb_bridge = options.rfb_bridge;
  mux.welcome = welcome_json(sim.config().abilities);
  sim.add_service(std::make_unique<MuxServer>(std::move(mux)));
}

}  // namespace qm::sim
