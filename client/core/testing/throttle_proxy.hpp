#pragma once
// A slow network path on loopback, for tests and benchmarks: a TCP proxy whose
// server-to-client direction passes at most `rate_bps` bits a second through a token
// bucket, with a path that holds at most `path_buffer` bytes (a router's queue: when it is
// full, the proxy stops reading from the server, and the server's own socket buffers fill
// behind it). The client-to-server direction passes as it comes. Put it between the client
// and the stand-in's multiplex port, or between a VNC viewer and an Xvnc.
//
// The path can also die as a real one does (stall): the connections stay open and nothing
// more passes either way, so only the ends' own time-outs can tell.
//
// One I/O thread serves every connection; the control calls are thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qm::testing {

struct ThrottleOptions {
  std::string target;                    // the server, "host:port"
  std::uint64_t rate_bps = 1'000'000;    // server to client, bits a second
  std::size_t path_buffer = 64 * 1024;   // bytes the path holds at most
  // Told of everything a client sends, as it passes (connection numbers count from 1);
  // called on the proxy's thread.
  std::function<void(std::uint64_t connection, std::span<const std::uint8_t> bytes)> on_upstream;
};

// One connection through the proxy, as seen so far.
struct ThrottledConnection {
  std::chrono::steady_clock::time_point opened;
  // When either end closed or failed; nothing while both are open.
  std::optional<std::chrono::steady_clock::time_point> closed;
  bool closed_by_client = false;
  std::uint64_t down_bytes = 0;  // server to client, passed
  std::uint64_t up_bytes = 0;    // client to server, passed
};

class ThrottleProxy {
 public:
  // Listens on a free loopback port at once.
  explicit ThrottleProxy(ThrottleOptions options);
  ~ThrottleProxy();
  ThrottleProxy(const ThrottleProxy&) = delete;
  ThrottleProxy& operator=(const ThrottleProxy&) = delete;

  std::uint16_t port() const;
  // "127.0.0.1:port".
  std::string address() const;
  // From now on nothing passes, either way, on any connection; the connections stay open.
  void stall();
  // Every connection accepted so far, in order.
  std::vector<ThrottledConnection> connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::testing
