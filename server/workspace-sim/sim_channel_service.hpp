#pragma once
// A channel service of the stand-in's multiplex listener: the one way to give the
// listener behaviour beyond the Hello, the Welcome and the Pings. Told of each welcomed
// connection and of each frame a client sends, it answers with frames for that
// connection. Called on the listener's own thread, so it must not wait.

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace qm::sim {

struct MuxFrameRecord;

using OutFrames = std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>>;

// Sends one frame on one connection; callable from any thread, a no-op once it closed.
using FrameSender = std::function<void(std::uint8_t channel, std::vector<std::uint8_t> payload)>;

class ChannelService {
 public:
  virtual ~ChannelService() = default;
  // Frames sent right after the Welcome, in the order the services are listed.
  virtual OutFrames on_welcome(std::uint64_t /*connection*/) { return {}; }
  // Answers to a frame the client sent after its Hello (every channel, control too).
  virtual OutFrames on_frame(const MuxFrameRecord& /*frame*/) { return {}; }
  // For a service that also speaks unprompted (a file a test offers later): how to reach
  // the connection just welcomed, from any thread. Told after on_welcome.
  virtual void on_sender(std::uint64_t /*connection*/, const FrameSender& /*send*/) {}
  // False keeps the client's frames on `channel` out of the listener's received(), for a
  // service that keeps its own account of them.
  virtual bool recorded(std::uint8_t /*channel*/) const { return true; }
};

}  // namespace qm::sim
