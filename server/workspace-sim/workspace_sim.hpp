#pragma once
// The stand-in service as one object: the broker API over HTTP (and HTTPS with a test
// CA), the book of issued sessions, and further services (the multiplex listener) that
// plug in through `SimService` and share the same config and session book.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/workspace-sim/http_server.hpp"
#include "server/workspace-sim/sim_broker.hpp"
#include "server/workspace-sim/sim_config.hpp"

namespace qm::sim {

class WorkspaceSim;
class SimRelay;

// A part of the stand-in with its own listener. Started after the broker listeners, in
// the order added; stopped in reverse order.
class SimService {
 public:
  virtual ~SimService() = default;
  virtual void start(WorkspaceSim& sim) = 0;
  virtual void stop() = 0;
};

class WorkspaceSim {
 public:
  explicit WorkspaceSim(SimConfig config);
  ~WorkspaceSim();
  WorkspaceSim(const WorkspaceSim&) = delete;
  WorkspaceSim& operator=(const WorkspaceSim&) = delete;

  void add_service(std::unique_ptr<SimService> service);
  // Serves the endpoint relay on the broker's listeners (the client finds the relay at
  // the broker's address). `relay` must outlive the listeners; null stops handing over.
  void set_relay(SimRelay* relay);
  void start();
  void stop();

  SimBroker& broker() { return broker_; }
  SessionBook& sessions() { return broker_.sessions(); }
  const SimConfig& config() const { return config_; }

  std::string http_url() const;   // "http://127.0.0.1:PORT"
  std::string https_url() const;  // "https://localhost:PORT", empty without HTTPS
  // The test CA's certificate (PEM), empty without HTTPS.
  std::string ca_cert_pem() const;

 private:
  SimConfig config_;
  SimBroker broker_;
  std::unique_ptr<HttpServer> http_;
  std::unique_ptr<HttpServer> https_;
  std::vector<std::unique_ptr<SimService>> services_;
  bool started_ = false;
  SimRelay* relay_ = nullptr;
};

}  // namespace qm::sim
