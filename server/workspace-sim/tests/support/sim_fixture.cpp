#include "server/workspace-sim/tests/support/sim_fixture.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/ip/tcp.hpp>

#include "client/core/base/log.hpp"
#include "client/core/testing/test_anchor.hpp"

namespace qm::simtest {

std::size_t count_logged(std::string_view needle, std::size_t from) {
  const auto lines = log::captured_lines();
  std::size_t n = 0;
  for (std::size_t i = from; i < lines.size(); ++i) n += lines[i].find(needle) != std::string::npos ? 1 : 0;
  return n;
}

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

StandInMux start_stand_in_mux(sim::MuxServerOptions options) {
  StandInMux s;
  s.sim = std::make_unique<sim::WorkspaceSim>(sim::SimConfig{});
  auto m = std::make_unique<sim::MuxServer>(std::move(options));
  s.mux = m.get();
  s.sim->add_service(std::move(m));
  s.sim->start();
  const auto issued = s.sim->sessions().issue("demo", "", 4'000'000'000);
  s.answer.session_id = issued.session_id;
  s.answer.capability = issued.capability;
  s.answer.multiplex = s.mux->address();
  return s;
}

rt::Task<Result<rfb::RfbSessionStart, rfb::RfbSessionError>> stand_in_viewer(rt::RuntimeHandle runtime,
                                                                             rt::DuplexPipeEnd pipe) {
  auto reader = rt::spawn(
      runtime,
      [](rt::DuplexPipeEnd p) -> rt::Task<rfb::RfbSessionError> {
        std::array<std::uint8_t, 4096> buf{};
        for (;;) {
          auto [ec, n] = co_await p.async_read_some(boost::asio::buffer(buf), boost::asio::as_tuple(boost::asio::use_awaitable));
          if (ec) co_return rfb::RfbSessionError::eof_in_integer();
        }
      }(std::move(pipe)),
      "stand_in_viewer");
  rfb::RfbSessionHandle h;
  h.server.width = 1280;
  h.server.height = 800;
  co_return rfb::RfbSessionStart{std::move(h), std::move(reader)};
}

}  // namespace qm::simtest
