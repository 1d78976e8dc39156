#include "server/workspace-sim/sim_services.hpp"

#include "server/workspace-sim/mux_server.hpp"
#include "server/workspace-sim/sim_printing.hpp"

namespace qm::sim {

void add_default_services(WorkspaceSim& sim, const StandaloneOptions& options) {
  if (!options.mux) return;
  MuxServerOptions mux;
  mux.bind_address = sim.config().bind_address;
  mux.tls = options.mux_tls;
  mux.rfb_bridge = options.rfb_bridge;
  if (options.print_demo) mux.welcome = welcome_json({"print"});
  auto server = std::make_unique<MuxServer>(std::move(mux));
  MuxServer& listener = *server;
  sim.add_service(std::move(server));
  if (options.print_demo) sim.add_service(std::make_unique<SimPrintDemo>(listener));
}

}  // namespace qm::sim
