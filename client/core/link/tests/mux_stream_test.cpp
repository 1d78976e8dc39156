// The session stream over a real loopback connection: once a direction has failed, or the
// stream was shut down, every later operation ends at once instead of waiting for ever.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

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
  int fd = -1;  // the client end's

  Loopback() { std::tie(stream, peer) = test::loopback_stream(io, &fd); }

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

// The kernel gives a reset's error to one call on the socket, and an end of stream to the
// calls after it. A write that took it may come back to the stream after the read that
// follows it: that read's end of stream is still the reset. The peer's own end of stream
// (FIN) stays one.
TEST(MuxStream, AResetWhoseErrorAnotherCallTookIsStillAResetToTheReader) {
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "end of stream");
    Loopback l;
    const int fd = l.fd;
    if (reset) {
      l.peer.set_option(asio::socket_base::linger(true, 0));
      l.peer.close();
    } else {
      l.peer.shutdown(tcp::socket::shutdown_send);
    }
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10'000), 1);
    // The call that takes it: a write straight on the socket, as the reactor makes one
    // whose completion is still on its way to the stream.
    const char byte = 'x';
    const bool sent = ::send(fd, &byte, 1, MSG_NOSIGNAL) == 1;
    EXPECT_EQ(sent, !reset);
    error_code read_ec;
    ASSERT_TRUE(l.run([&]() -> asio::awaitable<void> { read_ec = co_await read_some(*l.stream); }));
    EXPECT_EQ(read_ec, reset ? error_code(asio::error::connection_reset) : error_code(asio::error::eof));
  }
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
