#pragma once
// The stand-in's managed endpoint behind the relay: it streams an X display (or, without
// one, a moving test picture) to the connected operator as capture frames, and plays the
// operator's pointer and key payloads into that display with XTest.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "server/workspace-sim/sim_relay.hpp"
#include "server/workspace-sim/workspace_sim.hpp"

namespace qm::sim {

class SessionBook;

struct SimEndpointOptions {
  // The X display to stream and drive (":N"); none: a moving test picture, no input.
  std::optional<std::string> display;
  std::string codec = "jpeg";  // "jpeg", "png" or "raw-rgba"
  int jpeg_quality = 85;
  // How often the picture is looked at; a frame goes out only when it changed (and
  // at once to a new connection).
  std::chrono::milliseconds interval{50};
  std::uint32_t test_width = 960;
  std::uint32_t test_height = 600;
  // Draws a cross where the endpoint's pointer is (screen grabs leave the cursor out).
  bool draw_pointer = true;
};

// Admits a relay connection whose path names an endpoint session the broker issued, with
// that session's current capability as the token and its operator join.
SimRelayAdmit admit_issued_sessions(const SessionBook& book);

class SimEndpoint {
 public:
  SimEndpoint(SimRelay& relay, SimEndpointOptions options);
  ~SimEndpoint();
  SimEndpoint(const SimEndpoint&) = delete;
  SimEndpoint& operator=(const SimEndpoint&) = delete;

  // Frames sent so far, and the id the next one gets.
  std::uint64_t frames_sent() const { return frames_sent_; }
  // Operator payloads played into the display so far (pointer and key).
  std::uint64_t injected() const { return injected_; }

  struct X;

 private:
  void run();
  void inject(const std::string& text);

  SimRelay& relay_;
  SimEndpointOptions options_;
  std::unique_ptr<X> x_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool fresh_connection_ = false;
  std::atomic<std::uint64_t> frames_sent_{0};
  std::atomic<std::uint64_t> injected_{0};
  std::mutex inject_mu_;
  int test_pointer_x_ = -1;  // the last pointer position given, for the test picture
  int test_pointer_y_ = -1;
  std::thread thread_;
};

// The relay on the broker's listeners with an endpoint behind it, as one service of the
// stand-in (the standalone program's --relay).
class SimSupportService : public SimService {
 public:
  explicit SimSupportService(SimEndpointOptions options) : options_(std::move(options)) {}
  ~SimSupportService() override;
  void start(WorkspaceSim& sim) override;
  void stop() override;
  SimRelay* relay() { return relay_.get(); }
  SimEndpoint* endpoint() { return endpoint_.get(); }

 private:
  SimEndpointOptions options_;
  WorkspaceSim* sim_ = nullptr;
  std::unique_ptr<SimRelay> relay_;
  std::unique_ptr<SimEndpoint> endpoint_;
};

}  // namespace qm::sim
