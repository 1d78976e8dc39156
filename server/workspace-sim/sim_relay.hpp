#pragma once
// The stand-in's endpoint relay: a WebSocket server on loopback that plays the managed
// endpoint. It checks the relay path and token, streams capture frames (raw, PNG, JPEG)
// to the operator, records every text the operator sends, and can be told to refuse,
// close or reset connections, or to send faulty messages.

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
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

class SimRelay {
 public:
  explicit SimRelay(SimRelayConfig cfg = {});
  ~SimRelay();
  SimRelay(const SimRelay&) = delete;
  SimRelay& operator=(const SimRelay&) = delete;

  std::uint16_t port() const { return port_; }
  // "ws://127.0.0.1:PORT"
  std::string http_base() const;
  const SimRelayConfig& config() const { return cfg_; }

  // Refuses further upgrades with 403 while set.
  void set_refusing(bool refuse);

  // Sends one text message on the current connection; false when there is none.
  bool send_text(std::string text);
  // A capture frame in the relay envelope, its bytes as Base64.
  bool send_frame(std::string_view codec, std::uint32_t width, std::uint32_t height, std::uint64_t frame_id,
                  const std::vector<std::uint8_t>& bytes);
  // Ends the current connection with a WebSocket close, or with a TCP reset.
  bool close_current();
  bool reset_current();

  // Texts received from the operator, in order.
  std::vector<std::string> received() const;
  // Upgrades accepted, attempts refused (bad path, token or refusing) so far.
  int accepted() const;
  int refused() const;
  // When each refusal happened, for checking the client's retry spacing.
  std::vector<std::chrono::steady_clock::time_point> refusal_times() const;
  bool connected() const;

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
  bool connected_locked() const { return connected_; }

  struct Impl;

 private:
  SimRelayConfig cfg_;
  std::shared_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> received_;
  int accepted_ = 0;
  int refused_ = 0;
  std::vector<std::chrono::steady_clock::time_point> refusal_times_;
  bool connected_ = false;
  std::thread thread_;

  friend struct Impl;
  void note(const std::function<void()>& change);
};

}  // namespace qm::sim
