// The session stream over a real loopback connection: once a direction has failed, or the
// stream was shut down, every later operation ends at once instead of waiting for ever.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <tuple>
#include <vector>

#include "client/core/link/mux_stream.hpp"
#include "client/core/link/tests/support/loopback.hpp"

namespace qm::mux {
namespace {

using namespace std::chrono_literals;

struct Loopback {
  asio::io_context io;
  std::shared_ptr<MuxStream> stream;
  tcp::socket peer{io};

  Loopback() { std::tie(stream, peer) = test::loopback_stream(io); }

  // Runs `body` to its end; false when it is still waiting after the bound (a hang).
  template <typename F>
  bool run(F body) {
    bool done = false;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { co_await body(); done = true; }, asio::detached);
    io.run_for(20s);
    return done;
  }
};

asio::awaitable<error_code> write_some(MuxStream& s, std::size_t n) {
  std::vector<std::uint8_t> bytes(n, 0x5a);
  auto [ec, written] = co_await s.async_write_some(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<error_code> read_some(MuxStream& s) {
  std::uint8_t b[16];
  auto [ec, n] = co_await s.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
  co_return ec ? ec : (n == 0 ? error_code(asio::error::eof) : error_code());
}

// The demultiplexer's read is pending when the connection goes, so the reactor has
// already delivered the connection's end by the time the writers try the socket.
TEST(MuxStream, WritesAfterTheConnectionWasResetAllFailWithTheFirstError) {
  Loopback l;
  error_code read_ec;
  std::vector<error_code> writes;
  ASSERT_TRUE(l.run([&]() -> asio::awaitable<void> {
    asio::post(l.io, [&] {
      l.peer.set_option(asio::socket_base::linger(true, 0));  // close with a reset
      l.peer.close();
    });
    read_ec = co_await read_some(*l.stream);
    for (int i = 0; i < 3; ++i) writes.push_back(co_await write_some(*l.stream, 4096));
  }));
  EXPECT_EQ(read_ec, asio::error::connection_reset);
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_TRUE(writes[0]);
  EXPECT_EQ(writes[1], writes[0]);
  EXPECT_EQ(writes[2], writes[0]);
}

TEST(MuxStream, AShutDownStreamEndsAPendingReadAndEveryLaterOperation) {
  Loopback l;
  std::vector<error_code> results;
  ASSERT_TRUE(l.run([&]() -> asio::awaitable<void> {
    asio::post(l.io, [&] {
      l.stream->shutdown();
      l.stream->shutdown();  // harmless when repeated
    });
    results.push_back(co_await read_some(*l.stream));
    results.push_back(co_await write_some(*l.stream, 16));
    results.push_back(co_await write_some(*l.stream, 16));
    results.push_back(co_await read_some(*l.stream));
  }));
  const std::vector<error_code> expected = {asio::error::eof, asio::error::broken_pipe, asio::error::broken_pipe,
                                            asio::error::eof};
  EXPECT_EQ(results, expected);
}

}  // namespace
}  // namespace qm::mux
