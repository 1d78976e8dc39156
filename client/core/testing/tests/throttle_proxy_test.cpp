// The slow path the link tests run over: what the server sends reaches the client whole
// and in order, never faster than the rate; what the client sends passes as it comes and
// is shown to the tap; a stalled path passes nothing more and keeps the connection open;
// an end's close is recorded and reaches the other end.
#include "client/core/testing/throttle_proxy.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "client/core/testing/eventually.hpp"

namespace qm::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + seed + i / 251);
  return v;
}

// A server that takes one connection, sends `to_send`, then reads until the client
// closes (or, `close_after_send`, closes at once); what it read is kept.
struct Server {
  explicit Server(std::vector<std::uint8_t> to_send, bool close_after_send = false) : sending(std::move(to_send)) {
    thread = std::thread([this, close_after_send] {
      tcp::socket s = acceptor.accept();
      boost::system::error_code ec;
      asio::write(s, asio::buffer(sending), ec);
      if (close_after_send) return;
      std::vector<std::uint8_t> buf(64 * 1024);
      for (;;) {
        const std::size_t n = s.read_some(asio::buffer(buf), ec);
        std::lock_guard<std::mutex> lock(mutex);
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        if (ec) break;
      }
      std::lock_guard<std::mutex> lock(mutex);
      saw_close = true;
    });
  }
  ~Server() {
    acceptor.close();
    thread.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }
  std::vector<std::uint8_t> received() {
    std::lock_guard<std::mutex> lock(mutex);
    return got;
  }
  bool closed() {
    std::lock_guard<std::mutex> lock(mutex);
    return saw_close;
  }

  asio::io_context io;
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::vector<std::uint8_t> sending;
  std::mutex mutex;
  std::vector<std::uint8_t> got;
  bool saw_close = false;
  std::thread thread;
};

tcp::socket connect_to(asio::io_context& io, std::uint16_t port) {
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  return s;
}

TEST(ThrottleProxy, BytesPassWholeBothWaysAndFromTheServerNoFasterThanTheRate) {
  const auto down = pattern(256 * 1024, 7);
  const auto up = pattern(1 << 20, 9);
  Server server(down);
  std::mutex tapped_mutex;
  std::vector<std::uint8_t> tapped;
  ThrottleProxy proxy({server.address(), 1'000'000, 64 * 1024, [&](std::uint64_t connection, auto bytes) {
                         EXPECT_EQ(connection, 1u);
                         std::lock_guard<std::mutex> lock(tapped_mutex);
                         tapped.insert(tapped.end(), bytes.begin(), bytes.end());
                       }});
  asio::io_context io;
  const auto t0 = Clock::now();
  tcp::socket client = connect_to(io, proxy.port());
  // The other way is not held back: all of it is through long before the server's bytes.
  asio::write(client, asio::buffer(up));
  EXPECT_TRUE(eventually([&] { return server.received().size() == up.size(); }));
  std::vector<std::uint8_t> got(down.size());
  asio::read(client, asio::buffer(got));
  const auto took = Clock::now() - t0;
  EXPECT_EQ(got, down);
  EXPECT_EQ(server.received(), up);
  {
    std::lock_guard<std::mutex> lock(tapped_mutex);
    EXPECT_EQ(tapped, up);
  }
  // 256 KiB at 1 Mbit/s is 2.1 s; the bucket lets the first 4 KiB through at once.
  EXPECT_GE(took, 2000ms);
  // The proxy counts a write once it has completed, which may be after the client read it.
  EXPECT_TRUE(eventually([&] { return proxy.connections()[0].down_bytes == down.size(); }));
  const auto seen = proxy.connections();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].up_bytes, up.size());
  EXPECT_FALSE(seen[0].closed);

  client.close();
  EXPECT_TRUE(eventually([&] { return server.closed(); }));
  EXPECT_TRUE(eventually([&] { return proxy.connections()[0].closed.has_value(); }));
  EXPECT_TRUE(proxy.connections()[0].closed_by_client);
}

TEST(ThrottleProxy, AStalledPathPassesNothingMoreAndStaysOpen) {
  Server server(pattern(1 << 20, 3));
  ThrottleProxy proxy({server.address(), 2'000'000, 64 * 1024, {}});
  asio::io_context io;
  tcp::socket client = connect_to(io, proxy.port());
  std::vector<std::uint8_t> first(16 * 1024);
  asio::read(client, asio::buffer(first));
  proxy.stall();
  // What was on its way to the client when the path died is all that still comes.
  client.non_blocking(true);
  std::vector<std::uint8_t> buf(64 * 1024);
  std::size_t after = 0;
  const auto until = Clock::now() + 1500ms;
  while (Clock::now() < until) {
    boost::system::error_code ec;
    const std::size_t n = client.read_some(asio::buffer(buf), ec);
    ASSERT_TRUE(!ec || ec == asio::error::would_block) << ec.message();
    after += n;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(after, 64u * 1024);
  const std::uint64_t passed = proxy.connections()[0].down_bytes;
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(proxy.connections()[0].down_bytes, passed);
  EXPECT_FALSE(proxy.connections()[0].closed);
  const std::size_t heard = server.received().size();
  asio::write(client, asio::buffer(std::string("lost")));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server.received().size(), heard);
}

TEST(ThrottleProxy, TheServersCloseReachesTheClientAfterWhatItSent) {
  const auto down = pattern(20 * 1024, 5);
  Server server(down, true);
  ThrottleProxy proxy({server.address(), 4'000'000, 64 * 1024, {}});
  asio::io_context io;
  tcp::socket client = connect_to(io, proxy.port());
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> buf(8192);
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = client.read_some(asio::buffer(buf), ec);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec) {
      EXPECT_EQ(ec, asio::error::eof);
      break;
    }
  }
  EXPECT_EQ(got, down);
  // The client can read the end before the proxy has written down who closed.
  ASSERT_TRUE(eventually([&] { return proxy.connections()[0].closed.has_value(); }));
  EXPECT_FALSE(proxy.connections()[0].closed_by_client);
}

}  // namespace
}  // namespace qm::testing
