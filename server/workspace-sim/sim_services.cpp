#include "server/workspace-sim/sim_services.hpp"

#include "server/workspace-sim/mux_server.hpp"
#include "server/workspace-sim/sim_clipboard.hpp"
#include "server/workspace-sim/sim_files.hpp"
#include "server/workspace-sim/sim_greeting.hpp"
#include "server/workspace-sim/sim_printing.hpp"

namespace qm::sim {

void add_default_services(WorkspaceSim& sim, const StandaloneOptions& options) {
  if (!options.mux) return;
  MuxServerOptions mux;
  mux.bind_address = sim.config().bind_address;
  mux.tls = options.mux_tls;
  mux.rfb_bridge = options.rfb_bridge;
  // The Welcome grants what the configuration says, plus what the demo's extras need:
  // the clipboard when it is given a text, printing when it sends a print job.
  std::vector<std::string> granted = sim.config().abilities;
  granted.insert(granted.end(), options.abilities.begin(), options.abilities.end());
  if (options.print_demo) granted.push_back("print");
  if (options.clipboard_text) {
    granted.push_back("clipboard_copy_out");
    granted.push_back("clipboard_paste_in");
    mux.channel_services.push_back(std::make_shared<SimClipboard>(options.clipboard_text));
  }
  mux.welcome = welcome_json(granted);
  if (options.greet) add_greeting(mux);
  mux.fault = options.fault;
  // Channel 4: the demo offers one small download after sign-in.
  std::make_shared<SimFiles>(SimFileRules{.demo_download = true, .stalled_download_bytes = options.stalled_download})
      ->attach(mux);
  auto server = std::make_unique<MuxServer>(std::move(mux));
  MuxServer& listener = *server;
  sim.add_service(std::move(server));
  if (options.print_demo) sim.add_service(std::make_unique<SimPrintDemo>(listener));
}

}  // namespace qm::sim
