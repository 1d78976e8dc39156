#include "server/workspace-sim/tests/support/sim_fixture.hpp"

#include <boost/asio/ip/tcp.hpp>

#include "client/core/testing/test_anchor.hpp"

namespace qm::simtest {

std::unique_ptr<sim::WorkspaceSim> start_sim(sim::SimConfig config) {
  if (!config.https_port) config.https_port = 0;
  auto s = std::make_unique<sim::WorkspaceSim>(std::move(config));
  s->start();
  testing::set_test_anchor_pem(s->ca_cert_pem());
  return s;
}

std::string closed_port_url() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto port = a.local_endpoint().port();
  a.close();
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace qm::simtest
