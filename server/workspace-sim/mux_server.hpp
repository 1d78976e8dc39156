#pragma once
// The stand-in's session side: the multiplex listener that a granted session dials.
//
// Per connection it reads the client's Hello on channel 0, checks its session id and
// capability (against the stand-in's session book, or a fixed pair), answers with the
// configured Welcome (or a Disconnect), answers every Ping with a Pong, records every
// frame the client sends, and can bridge channel 1 to a TCP address (an RFB server such
// as Xvnc): channel-1 payloads go to that server, and what it sends comes back as
// channel-1 frames. Tests can send frames on any channel, drop the link at will, and have
// it fail in the ways a real network does (silence, reset, clean close, cut mid-frame).
//
// Its messages are read and written with Boost.JSON rather than with the client's own
// message code, so the client's wire format is checked by a separate implementation.
// One I/O thread serves every connection; the control calls are thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "server/workspace-sim/sim_channel_service.hpp"
#include "server/workspace-sim/test_pki.hpp"
#include "server/workspace-sim/workspace_sim.hpp"

namespace qm::sim {

struct MuxFrameRecord {
  std::uint64_t connection = 0;  // 1 for the first connection accepted, and so on
  std::uint8_t channel = 0;
  std::vector<std::uint8_t> payload;
};

// The Welcome a default stand-in sends: a 1280 x 800 desktop, the channels in use and
// the abilities named (JSON keys such as "print", "chat", "audio").
std::string welcome_json(const std::vector<std::string>& abilities = {}, std::uint32_t width = 1280,
                         std::uint32_t height = 800);

// A way the link fails, for a test or the command line to ask of the stand-in.
enum class LinkFault : std::uint8_t {
  Silent,  // keeps the connection open and sends nothing more, not even a Pong
  Reset,   // a TCP reset (SO_LINGER 0, then close)
  Fin,     // a clean close at a frame boundary (over TLS with its close_notify first)
  Abort,   // the connection cut in the middle of a frame (a TCP FIN, no TLS close_notify)
  Trickle,  // one byte every `trickle_every` and nothing else: bytes keep coming, a Pong
            // never does (a frozen proxy, a frame stuck half way)
};
// "silent", "trickle", "reset", "fin", "abort"; nothing for another word.
std::optional<LinkFault> parse_link_fault(std::string_view word);

// A fault a connection meets by itself: once it has sent `after_bytes` bytes after its
// Welcome (frame headers included).
struct LinkFaultPlan {
  LinkFault fault = LinkFault::Silent;
  std::uint64_t after_bytes = 0;
};

struct MuxServerOptions {
  std::string bind_address = "127.0.0.1";
  bool tls = false;
  // TLS certificate and key; by default the stand-in's own test CA, else a fresh one.
  std::optional<TestPki> pki;
  // The host put into session answers; by default "localhost" with TLS (the name the
  // test certificate carries) and the bind address without.
  std::string advertised_host;
  // Accept only this session id and capability; without it, the stand-in's session book
  // decides (and, standalone, any pair is accepted).
  std::optional<std::pair<std::string, std::string>> credentials;
  // The payload answered to a good Hello (raw bytes, so tests can send anything).
  std::string welcome = welcome_json();
  // Frames sent before the Welcome (channel, payload).
  std::vector<std::pair<std::uint8_t, std::string>> before_welcome;
  // Written as they are in place of the Welcome, after which the connection is closed
  // (broken frames, a stream that ends inside a header, ...).
  std::optional<std::string> reply_bytes;
  bool answer_hello = true;  // false: a silent server that never welcomes
  bool answer_pings = true;
  // Channel 1 goes to this TCP address ("host:port") once the session is welcomed.
  std::optional<std::string> rfb_bridge;
  std::optional<LinkFaultPlan> fault;
  // How often a trickling link lets a byte through.
  std::chrono::milliseconds trickle_every{500};
  // The services that answer on channels of their own (channel 3 clipboard, channel 4
  // file transfer, a stand-in RFB desktop on channel 1, the demo's greeting, ...), each
  // told of every welcomed connection and every frame, in this order.
  std::vector<std::shared_ptr<ChannelService>> channel_services;
};

class MuxServer : public SimService {
 public:
  explicit MuxServer(MuxServerOptions options = {});
  ~MuxServer() override;
  MuxServer(const MuxServer&) = delete;
  MuxServer& operator=(const MuxServer&) = delete;

  // Inside a stand-in: binds, checks sessions against its book and points its session
  // answers here. Standalone: start() alone.
  void start(WorkspaceSim& sim) override;
  void start();
  void stop() override;

  std::uint16_t port() const { return port_; }
  // "host:port" as a session answer names it.
  std::string address() const;
  bool tls() const { return options_.tls; }
  // The CA that signed the listener's certificate (PEM), empty without TLS.
  std::string ca_cert_pem() const;

  // Sends one frame to every welcomed connection; false when there is none.
  bool send_frame(std::uint8_t channel, std::vector<std::uint8_t> payload);
  bool send_frame(std::uint8_t channel, std::string_view payload);
  // Sends bytes as they are, in order with the frames (broken frames mid-session).
  bool send_raw(std::string_view bytes);
  // Closes every connection at once (no closing frame).
  void drop_links();
  // Every welcomed connection meets `fault` now, after the frame being written; false when
  // there is none. After a Fin or an Abort a connection reads on until the client closes.
  bool inject_fault(LinkFault fault);

  std::size_t accepted() const;
  std::size_t live_connections() const;
  std::size_t welcomed() const;
  // Raw Hello payloads, one per connection that sent one.
  std::vector<std::string> hellos() const;
  // Every frame received after the Hello, in arrival order.
  std::vector<MuxFrameRecord> received() const;
  std::vector<std::vector<std::uint8_t>> received_on(std::uint8_t channel) const;
  // Pings answered so far.
  std::size_t pongs_sent() const;

  // Waits until `ready()` holds, re-checking whenever something happens; false when the
  // time-out passed first.
  bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  struct Connection;
  friend struct Connection;

  void notify();

  MuxServerOptions options_;
  WorkspaceSim* sim_ = nullptr;
  std::uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
  std::thread io_thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::size_t accepted_ = 0;
  std::size_t welcomed_ = 0;
  std::size_t pongs_ = 0;
  std::vector<std::string> hellos_;
  std::vector<MuxFrameRecord> received_;
};

}  // namespace qm::sim
