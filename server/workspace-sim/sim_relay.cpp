/*
 * Acts as a WebSocket relay: it checks a request's path and token, then upgrades it or answers
 * 403, records the texts that arrive and sends texts or capture frames back. Streams come from its
 * own loopback listener or from a host that hands them over; both end in serve(), which runs the
 * stream's io_context on the calling thread until the connection is over. Calls from other threads
 * go through Conn::run(), which posts a coroutine to that io_context and waits for the result. mu_
 * guards the logs, counters and current connection, handler_mu_ the two callbacks.
 */
#include "server/workspace-sim/sim_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "client/core/base/base64.hpp"
#include "client/core/base/percent.hpp"

namespace qm::sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Accepts "/qel/relay/operator-joins/J/endpoints/E/sessions/S?token=T" and gives endpoint E,
// session S, join J and token T. The operator id stays empty, as the path has none; the admit
// function supplies it.
std::optional<std::pair<SimRelayRoute, std::string>> parse_relay_target(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view path = target.substr(0, q), query = target.substr(q + 1);
  std::vector<std::string_view> seg;
  // Starts after the leading slash. A trailing slash adds an empty ninth segment, so such a path
  // fails the count below.
  for (std::size_t at = 1; path.size() > 0 && path[0] == '/' && at <= path.size();) {
    const auto slash = std::min(path.find('/', at), path.size());
    seg.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  if (seg.size() != 8 || seg[0] != "qel" || seg[1] != "relay" || seg[2] != "operator-joins" || seg[4] != "endpoints" ||
      seg[6] != "sessions") {
    return std::nullopt;
  }
  std::optional<std::string> token;
  // Other query parameters are skipped; a missing token is caught after the loop.
  for (std::size_t at = 0; at <= query.size();) {
    const auto amp = std::min(query.find('&', at), query.size());
    std::string_view pair = query.substr(at, amp - at);
    if (pair.rfind("token=", 0) == 0) {
      if (token) return std::nullopt;  // a second token is not guessed between
      token = percent_decode(pair.substr(6), true);
      if (!token) return std::nullopt;
    }
    at = amp + 1;
  }
  auto join = percent_decode(seg[3], false), endpoint = percent_decode(seg[5], false),
       session = percent_decode(seg[7], false);
  if (!token || !join || !endpoint || !session) return std::nullopt;
  return std::make_pair(SimRelayRoute{*endpoint, *session, *join, {}}, *token);
}

// One accepted connection, whatever its stream; operations from other threads run on its
// io_context and are waited for.
struct SimRelay::Conn {
  // Virtual so that SimRelay can hold plain and TLS connections through one pointer type.
  virtual ~Conn() = default;
  SimRelayRoute route;
  asio::io_context* io = nullptr;
  std::mutex post_mu;  // guards `finished` against late posts
  bool finished = false;
  std::mutex op_mu;  // one outside operation at a time: Beast allows one write in flight

  virtual asio::awaitable<bool> write(std::string text) = 0;
  virtual asio::awaitable<bool> close() = 0;
  virtual void reset() = 0;
  // Destroys the stream on its own thread, while its io_context still exists.
  virtual void drop() = 0;

  // Blocks the caller until the coroutine has ended on the connection's thread. It must not be
  // called from that thread, for instance inside an on_open or on_text handler: the thread would
  // wait for itself.
  template <typename Make>
  bool run(Make make) {
    std::lock_guard<std::mutex> one(op_mu);
    auto done = std::make_shared<std::promise<bool>>();
    auto fut = done->get_future();
    {
      std::lock_guard<std::mutex> lock(post_mu);
      // Checked and posted under one lock, so serve() cannot set the flag in between and leave a
      // coroutine that nobody runs and a future that never completes.
      if (finished) return false;
      asio::co_spawn(*io, make(), [done](std::exception_ptr e, bool ok) { done->set_value(!e && ok); });
    }
    return fut.get();
  }
};

namespace {

template <typename Next>
struct ConnOn final : SimRelay::Conn {
  explicit ConnOn(Next& next) : ws_(std::in_place, next) {}
  // Optional so that drop() can destroy the WebSocket while others still hold the ConnOn; it only
  // refers to `next`, which belongs to the caller of serve().
  std::optional<websocket::stream<Next&>> ws_;
  websocket::stream<Next&>& ws() { return *ws_; }
  void drop() override { ws_.reset(); }

  // The text is taken by value, so it lives in the coroutine's frame for as long as the write uses
  // its buffer.
  asio::awaitable<bool> write(std::string text) override {
    ws().text(true);
    auto [ec, n] = co_await ws().async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return !ec;
  }
  asio::awaitable<bool> close() override {
    auto [ec] = co_await ws().async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  void reset() override {
    auto& sock = beast::get_lowest_layer(ws());
    boost::system::error_code ec;
    // Linger with a zero timeout makes the close send a TCP reset, so the peer sees a broken
    // connection and no WebSocket close.
    sock.set_option(asio::socket_base::linger(true, 0), ec);
    sock.close(ec);
  }
};

}  // namespace

struct SimRelay::Listener {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::atomic<bool> stopping{false};
  std::thread thread;
  std::mutex mu;
  // Descriptors of accepted connections, which the destructor shuts down to wake workers blocked
  // in a read.
  std::set<int> live;
  std::vector<std::thread> workers;
};

SimRelay::SimRelay(SimRelayConfig cfg) : cfg_(std::move(cfg)), listener_(std::make_unique<Listener>()) {
  admit_ = [c = cfg_](const SimRelayRoute& asked, const std::string& token) -> std::optional<SimRelayRoute> {
    // The token and all three ids must match the configuration.
    if (token != c.token || asked.endpoint_id != c.endpoint_id || asked.session_id != c.session_id ||
        asked.join_id != c.join_id) {
      return std::nullopt;
    }
    return SimRelayRoute{c.endpoint_id, c.session_id, c.join_id, c.operator_id};
  };
  auto& l = *listener_;
  // Port 0 lets the system pick a free port, which is read back after the bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  l.acceptor.open(ep.protocol());
  l.acceptor.set_option(tcp::acceptor::reuse_address(true));
  l.acceptor.bind(ep);
  l.acceptor.listen();
  port_ = l.acceptor.local_endpoint().port();
  // Started last, since the thread uses the acceptor and its workers use admit_.
  l.thread = std::thread([this] { listen_loop(); });
}

// Makes no listener: the host passes in streams through serve_upgrade(), and the destructor has
// nothing to stop.
SimRelay::SimRelay(SimRelayAdmit admit) : admit_(std::move(admit)) {}

SimRelay::~SimRelay() {
  if (listener_) {
    auto& l = *listener_;
    l.stopping = true;
    // The listening thread is joined first, so no descriptor or worker is added after the sweep
    // below.
    l.thread.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> lock(l.mu);
      for (int fd : l.live) ::shutdown(fd, SHUT_RDWR);
      // Moved out so that the joins run without l.mu, which each worker needs to take before it
      // ends.
      workers.swap(l.workers);
    }
    for (auto& t : workers) t.join();
  }
}

void SimRelay::listen_loop() {
  auto& l = *listener_;
  const int lfd = l.acceptor.native_handle();
  while (!l.stopping) {
    pollfd p{lfd, POLLIN, 0};
    // The 50 ms timeout lets the loop notice `stopping` without a connection coming in.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(l.mu);
    l.live.insert(fd);
    l.workers.emplace_back([this, fd] {
      asio::io_context io;
      tcp::socket sock(io);
      boost::system::error_code ec;
      sock.assign(tcp::v4(), fd, ec);
      if (!ec) {
        beast::flat_buffer buf;
        Request req;
        http::read(sock, buf, req, ec);
        if (!ec) serve(sock, req);
      }
      {
        std::lock_guard<std::mutex> lock(listener_->mu);
        listener_->live.erase(fd);
        ::shutdown(fd, SHUT_RDWR);
      }
      sock.close(ec);
    });
  }
}

std::string SimRelay::http_base() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Wider than parse_relay_target(): a malformed path under this prefix is still taken and gets the
// relay's 403.
bool SimRelay::wants(const Request& req) { return req.target().starts_with("/qel/relay/"); }

void SimRelay::serve_upgrade(TcpSocket& stream, const Request& req) { serve(stream, req); }
void SimRelay::serve_upgrade(TlsStream& stream, const Request& req) { serve(stream, req); }

template <typename Stream>
void SimRelay::serve(Stream& stream, const Request& req) {
  // The stream's executor must belong to an io_context that no other thread runs, because serve()
  // runs it here.
  auto& io = static_cast<asio::io_context&>(beast::get_lowest_layer(stream).get_executor().context());
  std::optional<SimRelayRoute> route;
  bool refusing;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Logged before the hold and the verdict, so held and refused attempts count too.
    attempt_times_.push_back(std::chrono::steady_clock::now());
    cv_.notify_all();
    // The wait releases mu_, so set_holding() can end it. After 30 seconds the request goes on
    // even if the hold is still set.
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !holding_; });
    // Read after the hold, so a set_refusing() made meanwhile applies to this request.
    refusing = refusing_;
  }
  if (!refusing && websocket::is_upgrade(req)) {
    if (auto asked = parse_relay_target(req.target())) route = admit_(asked->first, asked->second);
  }
  // Refusing mode, a request that is no upgrade, an unreadable target and a failed admission all
  // get the same 403.
  if (!route) {
    note([&] {
      ++refused_;
      refusal_times_.push_back(std::chrono::steady_clock::now());
    });
    http::response<http::string_body> res{http::status::forbidden, req.version()};
    res.set(http::field::content_type, "text/plain");
    res.body() = "relay refused";
    res.keep_alive(false);
    res.prepare_payload();
    boost::system::error_code ec;
    http::write(stream, res, ec);
    return;
  }

  // A relay streams video: each message goes out at once. With Nagle's algorithm on, a
  // message shorter than a segment waits for the ACK of the one before, which the
  // operator's side delays by up to 40 ms; a small PNG frame took ~40 ms longer that way.
  {
    boost::system::error_code ec;
    beast::get_lowest_layer(stream).set_option(asio::ip::tcp::no_delay(true), ec);
  }
  auto conn = std::make_shared<ConnOn<Stream>>(stream);
  conn->route = *route;
  conn->io = &io;
  // 64 << 20 is 67,108,864 bytes, or 64 MiB per message.
  conn->ws().read_message_max(64u << 20);
  // One frame per message, as relays send video: cut into Beast's default 4 KiB
  // fragments, a 1080p frame took ~90 frames and ~2.5 ms more to reach the operator.
  conn->ws().auto_fragment(false);
  // Holding `req` by reference works because serve() stays in io.run() until this coroutine has
  // ended.
  auto serve_ws = [this, conn, &req]() -> asio::awaitable<void> {
    auto [aec] = co_await conn->ws().async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    note([&] {
      ++accepted_;
      // Published only after the handshake, so senders never get a half-open connection. A newer
      // connection takes the place of an older one, which is still read from.
      current_ = conn;
    });
    {
      std::lock_guard<std::mutex> lock(handler_mu_);
      if (on_open_) on_open_(conn->route);
    }
    for (;;) {
      beast::flat_buffer msg;
      auto [ec, m] = co_await conn->ws().async_read(msg, asio::as_tuple(asio::use_awaitable));
      (void)m;
      if (ec) break;
      std::string text = beast::buffers_to_string(msg.data());
      const auto arrived = std::chrono::steady_clock::now();
      // Recorded before the handler runs and without holding mu_ during it, so a handler can call
      // received() and find this text.
      note([&] {
        received_.push_back(text);
        received_times_.push_back(arrived);
      });
      std::lock_guard<std::mutex> lock(handler_mu_);
      if (on_text_) on_text_(conn->route, text);
    }
  };
  asio::co_spawn(io, serve_ws(), asio::detached);
  // An io_context that ran out of work earlier stays stopped, and run() would return at once
  // without this.
  io.restart();
  io.run();
  // The connection is over: nothing may wait on it any more. Operations posted before
  // `finished` was set run now against the closed socket and fail.
  note([&] {
    // An older connection that ends must not clear a newer one.
    if (current_ == conn) current_.reset();
  });
  {
    std::lock_guard<std::mutex> lock(conn->post_mu);
    conn->finished = true;
  }
  boost::system::error_code ec;
  beast::get_lowest_layer(stream).close(ec);
  // run() left the context stopped; restart and poll let the leftover operations finish, so their
  // callers stop waiting.
  io.restart();
  io.poll();
  // Senders may still hold `conn`, but the stream under it goes away once serve() returns.
  conn->drop();
}

void SimRelay::note(const std::function<void()>& change) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    change();
  }
  cv_.notify_all();
}

// Returns a shared pointer, so the Conn stays alive if the connection ends between this lookup and
// run().
std::shared_ptr<SimRelay::Conn> SimRelay::current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return current_;
}

void SimRelay::on_open(std::function<void(const SimRelayRoute&)> f) {
  // A handler must not set handlers itself, since its thread already holds this mutex.
  std::lock_guard<std::mutex> lock(handler_mu_);  // waits for a call in progress
  on_open_ = std::move(f);
}

void SimRelay::on_text(std::function<void(const SimRelayRoute&, const std::string&)> f) {
  std::lock_guard<std::mutex> lock(handler_mu_);
  on_text_ = std::move(f);
}

void SimRelay::set_refusing(bool refuse) {
  std::lock_guard<std::mutex> lock(mu_);
  refusing_ = refuse;
}

void SimRelay::set_holding(bool hold) { note([&] { holding_ = hold; }); }

// `started` is set on the connection's thread just before the write, so time spent waiting for an
// earlier operation is not counted. It stays untouched when there is no connection.
bool SimRelay::send_text(std::string text, std::chrono::steady_clock::time_point* started) {
  auto conn = current();
  if (!conn) return false;
  // The lambda outlives its coroutine: run() returns only once the write has ended.
  return conn->run([&conn, started, text = std::move(text)]() mutable -> asio::awaitable<bool> {
    if (started) *started = std::chrono::steady_clock::now();
    co_return co_await conn->write(std::move(text));
  });
}

// Ids and codec go into the JSON unescaped, so they must not need escaping. payload_len counts the
// raw bytes, not the base64 text: 3 bytes give payload_len 3 and 4 characters.
bool SimRelay::send_frame(std::string_view codec, std::uint32_t width, std::uint32_t height, std::uint64_t frame_id,
                          const std::vector<std::uint8_t>& bytes) {
  auto conn = current();
  if (!conn) return false;
  const SimRelayRoute& r = conn->route;
  std::string text = R"({"endpoint_id":")" + r.endpoint_id + R"(","session_id":")" + r.session_id +
                     R"(","join_id":")" + r.join_id + R"(","operator_id":")" + r.operator_id +
                     R"(","message":{"type":"capture_frame","frame_id":)" + std::to_string(frame_id) +
                     R"(,"codec":")" + std::string(codec) + R"(","width":)" + std::to_string(width) +
                     R"(,"height":)" + std::to_string(height) + R"(,"payload_len":)" + std::to_string(bytes.size()) +
                     R"(,"payload_b64":")";
  base64::encode_append(bytes, text);
  text += "\"}}";
  return conn->run([&conn, text = std::move(text)]() mutable { return conn->write(std::move(text)); });
}

// Does the WebSocket close handshake; reset_current() skips it and breaks the TCP connection.
bool SimRelay::close_current() {
  auto conn = current();
  if (!conn) return false;
  return conn->run([&conn] { return conn->close(); });
}

bool SimRelay::reset_current() {
  auto conn = current();
  if (!conn) return false;
  return conn->run([&conn]() -> asio::awaitable<bool> {
    conn->reset();
    co_return true;
  });
}

std::vector<std::string> SimRelay::received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}
std::vector<std::chrono::steady_clock::time_point> SimRelay::received_times() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_times_;
}
int SimRelay::accepted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_;
}
int SimRelay::refused() const {
  std::lock_guard<std::mutex> lock(mu_);
  return refused_;
}
std::vector<std::chrono::steady_clock::time_point> SimRelay::refusal_times() const {
  std::lock_guard<std::mutex> lock(mu_);
  return refusal_times_;
}
std::vector<std::chrono::steady_clock::time_point> SimRelay::attempt_times() const {
  std::lock_guard<std::mutex> lock(mu_);
  return attempt_times_;
}
bool SimRelay::connected() const {
  std::lock_guard<std::mutex> lock(mu_);
  return current_ != nullptr;
}
std::optional<SimRelayRoute> SimRelay::current_route() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!current_) return std::nullopt;
  return current_->route;
}

}  // namespace qm::sim
