#include "server/workspace-sim/sim_relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <future>

#include "client/core/base/base64.hpp"

namespace qm::sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<tcp::socket>;

struct SimRelay::Impl {
  SimRelay* owner;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::shared_ptr<Ws> current;  // touched on the io thread only
  bool refusing = false;

  std::string expected_target() const {
    const auto& c = owner->cfg_;
    return "/qel/relay/operator-joins/" + c.join_id + "/endpoints/" + c.endpoint_id + "/sessions/" + c.session_id +
           "?token=" + c.token;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto [rec, n] = co_await http::async_read(socket, buf, req, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (rec) co_return;
    if (refusing || !websocket::is_upgrade(req) || req.target() != expected_target()) {
      owner->note([&] {
        ++owner->refused_;
        owner->refusal_times_.push_back(std::chrono::steady_clock::now());
      });
      http::response<http::string_body> res{http::status::forbidden, req.version()};
      res.set(http::field::content_type, "text/plain");
      res.body() = "relay refused";
      res.prepare_payload();
      co_await http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }
    auto ws = std::make_shared<Ws>(std::move(socket));
    ws->read_message_max(64u << 20);
    auto [aec] = co_await ws->async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    current = ws;
    owner->note([&] {
      ++owner->accepted_;
      owner->connected_ = true;
    });
    for (;;) {
      beast::flat_buffer msg;
      auto [ec, m] = co_await ws->async_read(msg, asio::as_tuple(asio::use_awaitable));
      (void)m;
      if (ec) break;
      std::string text = beast::buffers_to_string(msg.data());
      owner->note([&] { owner->received_.push_back(std::move(text)); });
    }
    if (current == ws) {
      current.reset();
      owner->note([&] { owner->connected_ = false; });
    }
  }

  // Runs `op` on the io thread and waits for its result.
  template <typename F>
  bool run(F op) {
    std::promise<bool> done;
    auto fut = done.get_future();
    asio::co_spawn(io, [this, op = std::move(op)]() -> asio::awaitable<bool> { co_return co_await op(current); },
                   [&done](std::exception_ptr e, bool ok) { done.set_value(!e && ok); });
    return fut.get();
  }
};

SimRelay::SimRelay(SimRelayConfig cfg) : cfg_(std::move(cfg)), impl_(std::make_shared<Impl>()) {
  impl_->owner = this;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  thread_ = std::thread([impl = impl_] { impl->io.run(); });
}

SimRelay::~SimRelay() {
  impl_->io.stop();
  thread_.join();
}

std::string SimRelay::http_base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void SimRelay::note(const std::function<void()>& change) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    change();
  }
  cv_.notify_all();
}

void SimRelay::set_refusing(bool refuse) {
  impl_->run([this, refuse](std::shared_ptr<Ws>&) -> asio::awaitable<bool> {
    impl_->refusing = refuse;
    co_return true;
  });
}

bool SimRelay::send_text(std::string text) {
  return impl_->run([text = std::move(text)](std::shared_ptr<Ws>& ws) -> asio::awaitable<bool> {
    if (!ws) co_return false;
    auto keep = ws;
    keep->text(true);
    auto [ec, n] = co_await keep->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return !ec;
  });
}

bool SimRelay::send_frame(std::string_view codec, std::uint32_t width, std::uint32_t height, std::uint64_t frame_id,
                          const std::vector<std::uint8_t>& bytes) {
  std::string text = R"({"endpoint_id":")" + cfg_.endpoint_id + R"(","session_id":")" + cfg_.session_id +
                     R"(","join_id":")" + cfg_.join_id + R"(","operator_id":")" + cfg_.operator_id +
                     R"(","message":{"type":"capture_frame","frame_id":)" + std::to_string(frame_id) +
                     R"(,"codec":")" + std::string(codec) + R"(","width":)" + std::to_string(width) +
                     R"(,"height":)" + std::to_string(height) + R"(,"payload_len":)" + std::to_string(bytes.size()) +
                     R"(,"payload_b64":")";
  base64::encode_append(bytes, text);
  text += "\"}}";
  return send_text(std::move(text));
}

bool SimRelay::close_current() {
  return impl_->run([](std::shared_ptr<Ws>& ws) -> asio::awaitable<bool> {
    if (!ws) co_return false;
    auto keep = ws;
    auto [ec] = co_await keep->async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  });
}

bool SimRelay::reset_current() {
  return impl_->run([](std::shared_ptr<Ws>& ws) -> asio::awaitable<bool> {
    if (!ws) co_return false;
    auto& sock = beast::get_lowest_layer(*ws);
    boost::system::error_code ec;
    sock.set_option(asio::socket_base::linger(true, 0), ec);
    sock.close(ec);
    co_return true;
  });
}

std::vector<std::string> SimRelay::received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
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
bool SimRelay::connected() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connected_;
}

}  // namespace qm::sim
