// The TLS client context the session link and the relay use: the embedded anchors only,
// peer and host-name (or address) checks, against the stand-in's HTTPS listener.
#include "client/core/tls/trust_anchors.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "client/core/testing/test_anchor.hpp"
#include "server/workspace-sim/tests/support/sim_fixture.hpp"

namespace qm {
namespace {

namespace asio = boost::asio;

// Handshakes with the stand-in's HTTPS port, checking the peer as `name`.
std::string handshake(std::uint16_t port, const std::string& name) {
  asio::io_context io;
  auto ctx = tls::make_client_ctx();
  if (!ctx) return "context: " + ctx.error();
  asio::ssl::context actx(ctx.value().release());
  asio::ssl::stream<asio::ip::tcp::socket> s(io, actx);
  s.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  auto prepared = tls::prepare_client_ssl(s.native_handle(), name);
  if (!prepared) return "prepare: " + prepared.error();
  boost::system::error_code ec;
  s.handshake(asio::ssl::stream_base::client, ec);
  return ec ? ec.message() : "ok";
}

std::uint16_t https_port(const sim::WorkspaceSim& s) {
  const std::string url = s.https_url();
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

TEST(TrustAnchors, TheMozillaSetIsEmbedded) {
  EXPECT_GT(tls::builtin_anchor_count(), 100u);
  auto store = tls::anchor_store();
  ASSERT_TRUE(store);
}

TEST(TrustAnchors, ClientContextChecksPeerAndName) {
  auto sim = simtest::start_sim();
  const auto port = https_port(*sim);
  EXPECT_EQ(handshake(port, "localhost"), "ok");
  EXPECT_EQ(handshake(port, "127.0.0.1"), "ok");
  EXPECT_EQ(handshake(port, "[::1]"), "ok");
  EXPECT_NE(handshake(port, "broker.example.com"), "ok");
  EXPECT_NE(handshake(port, "127.0.0.2"), "ok");
  EXPECT_EQ(handshake(port, "").rfind("prepare: ", 0), 0u);

  // Without the test CA nothing the stand-in presents is trusted.
  testing::set_test_anchor_pem("");
  EXPECT_NE(handshake(port, "localhost"), "ok");
}

}  // namespace
}  // namespace qm
