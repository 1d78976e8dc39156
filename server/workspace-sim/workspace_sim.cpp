/*
 * Joins one broker, its HTTP and HTTPS listeners and the added services into a single lifetime.
 * start() creates the listeners, hands them the relay and then starts the services; stop() undoes
 * this in reverse, and the destructor calls it. Both listeners work on the same broker object.
 */
#include "server/workspace-sim/workspace_sim.hpp"

namespace qm::sim {

namespace {
SimConfig with_pki(SimConfig c) {
  if (c.https_port && !c.pki) c.pki = make_test_pki();
  return c;
}
}  // namespace

// The broker is built from the member config_, already completed by with_pki, so config_ must stay
// declared before broker_.
WorkspaceSim::WorkspaceSim(SimConfig config) : config_(with_pki(std::move(config))), broker_(config_) {}

WorkspaceSim::~WorkspaceSim() { stop(); }

void WorkspaceSim::add_service(std::unique_ptr<SimService> service) { services_.push_back(std::move(service)); }

void WorkspaceSim::set_relay(SimRelay* relay) {
  relay_ = relay;
  if (http_) http_->set_relay(relay);
  if (https_) https_->set_relay(relay);
}

void WorkspaceSim::start() {
  if (started_) return;
  started_ = true;
  http_ = std::make_unique<HttpServer>(broker_, config_.bind_address, config_.http_port, std::nullopt);
  if (config_.https_port) {
    https_ = std::make_unique<HttpServer>(broker_, config_.bind_address, *config_.https_port, config_.pki);
  }
  // A relay set before start() found no listeners and was only remembered; here it reaches them.
  set_relay(relay_);
  for (auto& s : services_) s->start(*this);
}

void WorkspaceSim::stop() {
  if (!started_) return;
  started_ = false;
  for (auto it = services_.rbegin(); it != services_.rend(); ++it) (*it)->stop();
  if (https_) https_->stop();
  if (http_) http_->stop();
}

std::string WorkspaceSim::http_url() const { return http_ ? http_->base_url() : std::string(); }
std::string WorkspaceSim::https_url() const { return https_ ? https_->base_url() : std::string(); }
std::string WorkspaceSim::ca_cert_pem() const { return config_.pki ? config_.pki->ca_cert_pem : std::string(); }

}  // namespace qm::sim
