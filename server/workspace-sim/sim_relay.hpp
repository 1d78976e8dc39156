#pragma once
// The stand-in's endpoint relay: WebSocket connections that play the managed endpoint.
// It checks the relay path and token, streams capture frames (raw, PNG, JPEG) to the
// operator, records every text the operator sends, and can be told to refuse, close or
// reset connections, or to send faulty messages.
//
// Two ways in: a loopback listener of its own (tests of the relay task), or upgrades
// handed over by the broker's HTTP and HTTPS listeners, since the client derives the
// relay's address from the broker's. Each connection runs on the thread that accepted it.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qm::sim {

struct SimRelayConfig {
  std::string endpoint_id = "ep-1";
  std::string session_id = "sess-1";
  std::string join_id = "join-1";
  std::string operator_id = "op-1";
  std::string token = "relay-token";
};

// The ids a connection is addressed with: asked for in its path, and sent back in the
// envelope of every message to it.
struct SimRelayRoute {
  std::string endpoint_id;
  std::string session_id;
  std::string join_id;
  std::string operator_id;
  friend bool operator==(const SimRelayRoute&, const SimRelayRoute&) = default;
};

// Decides an upgrade from the path's ids (operator_id empty) and the token: the route
// of the connection, or none to refuse it.
using SimRelayAdmit = std::function<std::optional<SimRelayRoute>(const SimRelayRoute& asked, const std::string& token)>;

// The ids and token of "/qel/relay/operator-joins/J/endpoints/E/sessions/S?token=T",
// percent-decoded ("+" in the token is a space); none for any other target.
std::optional<std::pair<SimRelayRoute, std::string>> parse_relay_target(std::string_view target);

class SimRelay {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using TcpSocket = boost::asio::ip::tcp::socket;
  using TlsStream = boost::asio::ssl::stream<TcpSocket&>;

  // With its own loopback listener, admitting only the ids and token of `cfg`.
  explicit SimRelay(SimRelayConfig cfg = {});
  // Without a listener: the broker's listeners hand their upgrades over.
  explicit SimRelay(SimRelayAdmit admit);
  ~SimRelay();
  SimRelay(const SimRelay&) = delete;
  SimRelay& operator=(const SimRelay&) = delete;

  // Zero without a listener of its own.
  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string http_base() const;
  const SimRelayConfig& config() const { return cfg_; }

  // Whether a request read by a broker listener belongs here (its path starts /qel/relay/).
  static bool wants(const Request& req);
  // Serves one request that `wants` took, on the calling thread, until the connection
  // ends: refused with 403, or upgraded and read until closed. The stream's own
  // io_context runs the connection.
  void serve_upgrade(TcpSocket& stream, const Request& req);
  void serve_upgrade(TlsStream& stream, const Request& req);

  // Called on the connection's thread: a connection was accepted; a text arrived. They
  // must not call send_* or these setters themselves (those wait for that very thread).
  // Once a setter returns, the handler it replaced is no longer running.
  void on_open(std::function<void(const SimRelayRoute&)> f);
  void on_text(std::function<void(const SimRelayRoute&, const std::string&)> f);

  // Refuses further upgrades with 403 while set.
  void set_refusing(bool refuse);
  // Keeps further upgrade requests waiting, neither answered nor refused, while set (at
  // most 30 s each), so a test can look at a client between its attempts. Clear it
  // before the relay goes away.
  void set_holding(bool hold);

  // Sends one text message on the current connection; false when there is none. Returns
  // once the message is written; `started`, when given, is set to the moment the
  // connection's own thread began writing it.
  bool send_text(std::string text, std::chrono::steady_clock::time_point* started = nullptr);
  // A capture frame in the relay envelope (the current connection's route), its bytes as Base64.
  bool send_frame(std::string_view codec, std::uint32_t width, std::uint32_t height, std::uint64_t frame_id,
                  const std::vector<std::uint8_t>& bytes);
  // Ends the current connection with a WebSocket close, or with a TCP reset.
  bool close_current();
  bool reset_current();

  // Texts received from the operator, in order, and when each arrived.
  std::vector<std::string> received() const;
  std::vector<std::chrono::steady_clock::time_point> received_times() const;
  // Upgrades accepted, attempts refused (bad path, token or refusing) so far.
  int accepted() const;
  int refused() const;
  // When each refusal happened, for checking the client's retry spacing.
  std::vector<std::chrono::steady_clock::time_point> refusal_times() const;
  // When each request for this relay arrived (accepted, refused or held alike).
  std::vector<std::chrono::steady_clock::time_point> attempt_times() const;
  bool connected() const;
  // The route of the current connection, none without one.
  std::optional<SimRelayRoute> current_route() const;

  // Waits until `pred` holds (checked under the relay's lock whenever anything changes).
  template <typename Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(*this); });
  }

  // The same facts without taking the lock, for `wait_for` predicates only.
  std::size_t received_count_locked() const { return received_.size(); }
  int accepted_locked() const { return accepted_; }
  int refused_locked() const { return refused_; }
  std::size_t attempts_locked() const { return attempt_times_.size(); }
  bool connected_locked() const { return current_ != nullptr; }

  struct Conn;

 private:
  template <typename Stream>
  void serve(Stream& stream, const Request& req);
  void listen_loop();
  void note(const std::function<void()>& change);
  std::shared_ptr<Conn> current() const;

  SimRelayConfig cfg_;
  SimRelayAdmit admit_;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> received_;
  std::vector<std::chrono::steady_clock::time_point> received_times_;
  int accepted_ = 0;
  int refused_ = 0;
  bool refusing_ = false;
  bool holding_ = false;
  std::vector<std::chrono::steady_clock::time_point> refusal_times_;
  std::vector<std::chrono::steady_clock::time_point> attempt_times_;
  std::shared_ptr<Conn> current_;
  // Held while a handler runs, so that replacing one waits until no call is in progress.
  std::mutex handler_mu_;
  std::function<void(const SimRelayRoute&)> on_open_;
  std::function<void(const SimRelayRoute&, const std::string&)> on_text_;

  // The own listener: one thread accepts, one thread per connection.
  struct Listener;
  std::unique_ptr<Listener> listener_;
};

}  // namespace qm::sim
