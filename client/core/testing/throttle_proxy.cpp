/*
 * Relays TCP connections on one I/O thread, slowing only what the server sends. The accept loop
 * gives each client a Connection, which connects to the target and then runs three coroutines: one
 * copies client bytes straight to the server, one reads server bytes into a bounded queue, and one
 * drains that queue to the client as a token bucket allows. The last two wake each other through
 * timers used as signals. Tasks share connection state without a lock because they run on that one
 * thread; the statistics are read from outside and sit under a mutex.
 */
#include "client/core/testing/throttle_proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace qm::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The bucket holds at most this much, and the proxy writes at most this much at a time:
// short messages pass at once, a long stream at the rate.
constexpr std::size_t kQuantum = 4096;
// The kernel's buffers at the proxy stay small, so the path holds what it is told to.
constexpr int kSocketBuffer = 16 * 1024;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Waits until `timer` is cancelled (the condition it stands for may have changed).
asio::awaitable<void> wait_for_wake(asio::steady_timer& timer) {
  // No clock reaches this time, so only a cancel ends the wait. A cancel with nobody waiting is
  // lost, so a caller must test its condition and start waiting without suspending in between.
  timer.expires_at(asio::steady_timer::time_point::max());
  (void)co_await timer.async_wait(tuple);
}

}  // namespace

struct ThrottleProxy::Impl {
  struct Connection;

  explicit Impl(ThrottleOptions o) : options(std::move(o)) {}

  ThrottleOptions options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  bool stalled = false;  // on the I/O thread
  // Weak, so a connection is freed when its tasks are done; the destructor ends those that still
  // exist.
  std::vector<std::weak_ptr<Connection>> live;  // on the I/O thread

  mutable std::mutex mutex;
  std::vector<ThrottledConnection> seen;  // guarded

  template <typename F>
  void record(std::size_t index, F f) {
    std::lock_guard<std::mutex> lock(mutex);
    f(seen[index]);
  }

  // A stalled path passes nothing more; the task waits for the proxy's end.
  asio::awaitable<void> hold_while_stalled() {
    if (!stalled) co_return;
    // Nothing else can reach this timer, so nothing cancels it and the coroutine stays suspended
    // until the I/O context is destroyed.
    asio::steady_timer forever(io);
    for (;;) co_await wait_for_wake(forever);
  }

  asio::awaitable<void> accept_loop();
};

struct ThrottleProxy::Impl::Connection : std::enable_shared_from_this<Connection> {
  Connection(Impl* p, std::size_t i, tcp::socket c)
      : proxy(p), index(i), client(std::move(c)), server(proxy->io), reader_wake(proxy->io),
        writer_wake(proxy->io), pace(proxy->io) {}

  Impl* proxy;  // outlives every task of the connection, which end with its I/O context
  std::size_t index;
  tcp::socket client;
  tcp::socket server;
  std::deque<std::vector<std::uint8_t>> path;  // server to client, oldest first
  std::size_t front_taken = 0;                 // of path.front()
  std::size_t buffered = 0;
  bool server_ended = false;
  bool ended = false;
  asio::steady_timer reader_wake;  // the path has room again
  asio::steady_timer writer_wake;  // the path has bytes, or the server ended
  asio::steady_timer pace;

  // The first end of the two counts.
  void record_close(bool by_client) {
    proxy->record(index, [&](ThrottledConnection& c) {
      if (c.closed) return;
      c.closed = Clock::now();
      c.closed_by_client = by_client;
    });
  }

  // Closing the sockets makes pending reads and writes fail, and cancelling the timers wakes
  // waiting tasks, so a task not held by a stall runs on to a check and returns. The flag is set
  // first, so the calls to end() those tasks then make change nothing.
  void end(bool by_client) {
    if (ended) return;
    ended = true;
    record_close(by_client);
    boost::system::error_code ec;
    client.close(ec);
    server.close(ec);
    reader_wake.cancel();
    writer_wake.cancel();
    pace.cancel();
  }

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    const std::string& target = proxy->options.target;
    const auto colon = target.rfind(':');
    tcp::resolver resolver(proxy->io);
    auto [rec, endpoints] = co_await resolver.async_resolve(target.substr(0, colon), target.substr(colon + 1), tuple);
    boost::system::error_code ec;
    if (!rec) {
      // Opened before connecting, because the receive buffer has to be set before the handshake to
      // limit the window offered to the server. Only the first resolved address is tried.
      server.open(endpoints.begin()->endpoint().protocol(), ec);
      if (!ec) server.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
    }
    if (rec || ec) {
      end(false);
      co_return;
    }
    auto [cec] = co_await server.async_connect(endpoints.begin()->endpoint(), tuple);
    if (cec) {
      end(false);
      co_return;
    }
    server.set_option(tcp::no_delay(true), ec);
    client.set_option(tcp::no_delay(true), ec);
    client.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ec);
    asio::co_spawn(proxy->io, upstream(), asio::detached);
    asio::co_spawn(proxy->io, downstream_reader(), asio::detached);
    asio::co_spawn(proxy->io, downstream_writer(), asio::detached);
  }

  // Client to server, as it comes.
  asio::awaitable<void> upstream() {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buf(64 * 1024);
    while (!ended) {
      co_await proxy->hold_while_stalled();
      auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), tuple);
      if (ec) {
        end(true);
        co_return;
      }
      // The stall may have begun while the read was waiting; bytes read since then are neither
      // shown to the tap nor sent on.
      co_await proxy->hold_while_stalled();
      const std::span<const std::uint8_t> bytes(buf.data(), n);
      if (proxy->options.on_upstream) proxy->options.on_upstream(index + 1, bytes);
      auto [wec, written] = co_await asio::async_write(server, asio::buffer(buf.data(), n), tuple);
      if (wec) {
        end(false);
        co_return;
      }
      proxy->record(index, [&](ThrottledConnection& c) { c.up_bytes += written; });
    }
  }

  // Server into the path, while the path has room.
  asio::awaitable<void> downstream_reader() {
    auto self = shared_from_this();
    const std::size_t capacity = std::max<std::size_t>(proxy->options.path_buffer, 1);
    while (!ended) {
      co_await proxy->hold_while_stalled();
      if (buffered >= capacity) {
        co_await wait_for_wake(reader_wake);
        continue;
      }
      // Reading no more than the free room keeps buffered within capacity: with 65536 allowed and
      // 61440 held, this read takes at most 4096. Meanwhile the writer can only make more room.
      std::vector<std::uint8_t> buf(std::min<std::size_t>(capacity - buffered, 64 * 1024));
      auto [ec, n] = co_await server.async_read_some(asio::buffer(buf), tuple);
      if (ended) co_return;
      buf.resize(n);
      if (n > 0) {
        buffered += n;
        path.push_back(std::move(buf));
      }
      // A read error counts as the server's end too. The writer is woken either way, to send the
      // new bytes or to notice the end.
      if (ec) server_ended = true;
      writer_wake.cancel();
      if (ec) co_return;
    }
  }

  // The path to the client, at the rate.
  asio::awaitable<void> downstream_writer() {
    auto self = shared_from_this();
    // 1,000,000 bits a second become 125,000 bytes a second; the floor of 1 keeps a rate of 0 from
    // dividing by zero below.
    const double bytes_per_second = std::max<double>(static_cast<double>(proxy->options.rate_bps) / 8.0, 1.0);
    double tokens = kQuantum;
    Clock::time_point filled = Clock::now();
    const auto refill = [&] {
      const Clock::time_point now = Clock::now();
      tokens = std::min<double>(kQuantum, tokens + std::chrono::duration<double>(now - filled).count() * bytes_per_second);
      filled = now;
    };
    std::vector<std::uint8_t> out;
    while (!ended) {
      co_await proxy->hold_while_stalled();
      if (buffered == 0) {
        if (server_ended) {
          // What the server sent has all passed: its close follows.
          boost::system::error_code ec;
          client.shutdown(tcp::socket::shutdown_send, ec);
          // Only the sending side is shut down, and end() is not called, so the client can still
          // send to the server until upstream meets an error.
          record_close(false);
          co_return;
        }
        co_await wait_for_wake(writer_wake);
        continue;
      }
      // Never more than the bucket can hold, or the tokens could not suffice. Only this task
      // removes bytes, so the n counted here are still in the path after the waits.
      const std::size_t n = std::min(buffered, kQuantum);
      refill();
      if (tokens < static_cast<double>(n)) {
        // With an empty bucket at 125,000 bytes a second, a full chunk of 4096 waits about 33 ms.
        pace.expires_after(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>((static_cast<double>(n) - tokens) / bytes_per_second)));
        (void)co_await pace.async_wait(tuple);
        if (ended) co_return;
        refill();
      }
      // The wait is rounded down to whole clock ticks, so the tokens can be a hair short of n; the
      // floor stops them going negative.
      tokens = std::max(0.0, tokens - static_cast<double>(n));
      co_await proxy->hold_while_stalled();
      out.clear();
      // Gathers n bytes across chunk borders. With chunks of 3000 and 5000 bytes and n = 4096, it
      // takes 3000, drops the first chunk, then takes 1096 and leaves front_taken at 1096.
      while (out.size() < n) {
        const std::vector<std::uint8_t>& front = path.front();
        const std::size_t take = std::min(n - out.size(), front.size() - front_taken);
        out.insert(out.end(), front.begin() + static_cast<std::ptrdiff_t>(front_taken),
                   front.begin() + static_cast<std::ptrdiff_t>(front_taken + take));
        front_taken += take;
        if (front_taken == front.size()) {
          path.pop_front();
          front_taken = 0;
        }
      }
      buffered -= n;
      // Room is given back before the write finishes, so the chunk being written no longer counts
      // towards the path's limit.
      reader_wake.cancel();
      auto [ec, written] = co_await asio::async_write(client, asio::buffer(out), tuple);
      if (ec) {
        end(true);
        co_return;
      }
      proxy->record(index, [&](ThrottledConnection& c) { c.down_bytes += written; });
    }
  }
};

asio::awaitable<void> ThrottleProxy::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(tuple);
    if (ec) co_return;
    std::size_t index = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Entries are only appended, so this index stays valid for the proxy's life.
      index = seen.size();
      seen.push_back(ThrottledConnection{Clock::now(), std::nullopt, false, 0, 0});
    }
    auto c = std::make_shared<Connection>(this, index, std::move(socket));
    live.push_back(c);
    asio::co_spawn(io, c->run(), asio::detached);
  }
}

ThrottleProxy::ThrottleProxy(ThrottleOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  // Listening starts before the thread does, so port() has an answer and clients can connect as
  // soon as the constructor returns.
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

ThrottleProxy::~ThrottleProxy() {
  // Posted because connection state belongs to the I/O thread. Stopping the context makes run()
  // return, which lets the join below finish.
  asio::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
    for (auto& w : impl->live) {
      if (auto c = w.lock()) c->end(false);
    }
    impl->io.stop();
  });
  impl_->thread.join();
  // The tasks still waiting (on a stalled path) go with the I/O context.
  impl_.reset();
}

std::uint16_t ThrottleProxy::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string ThrottleProxy::address() const { return "127.0.0.1:" + std::to_string(port()); }

void ThrottleProxy::stall() {
  // Waits until the I/O thread has set the flag, which also keeps `done` alive for the posted
  // task. Calling this from on_upstream would block that thread on itself.
  std::promise<void> done;
  auto fut = done.get_future();
  asio::post(impl_->io, [impl = impl_.get(), &done] {
    impl->stalled = true;
    done.set_value();
  });
  fut.get();
}

std::vector<ThrottledConnection> ThrottleProxy::connections() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->seen;
}

}  // namespace qm::testing
