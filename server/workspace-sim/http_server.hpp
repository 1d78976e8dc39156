#pragma once
// The stand-in broker's HTTP/1.1 listener, plain or TLS. One thread accepts; each
// connection is served on a thread of its own with blocking reads, which keeps scripted
// delays and cut answers simple. Binds to loopback unless told otherwise.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/workspace-sim/sim_broker.hpp"
#include "server/workspace-sim/test_pki.hpp"

namespace qm::sim {

class SimRelay;

class HttpServer {
 public:
  // With `tls` set the listener speaks HTTPS with that certificate and key.
  HttpServer(SimBroker& broker, std::string bind_address, std::uint16_t port, std::optional<TestPki> tls);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://localhost:PORT".
  std::string base_url() const;
  void stop();
  // Hands WebSocket upgrades under /qel/relay/ to `relay` (none: they get 404 as before).
  void set_relay(SimRelay* relay) { relay_ = relay; }

 private:
  struct Impl;
  void accept_loop();
  void serve(int fd);

  SimBroker& broker_;
  std::string bind_address_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> stopping_{false};
  std::atomic<SimRelay*> relay_{nullptr};
  std::thread acceptor_;
  std::mutex mutex_;
  std::set<int> live_fds_;
  std::vector<std::thread> workers_;
};

}  // namespace qm::sim
