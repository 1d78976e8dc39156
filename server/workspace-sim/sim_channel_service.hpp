#pragma once
// A channel service of the stand-in's multiplex listener: told of each welcomed
// connection and of each frame a client sends, it answers with frames for that
// connection. Called on the listener's own thread, so it must not wait.

#include <cstdint>
#include <utility>
#include <vector>

namespace qm::sim {

struct MuxFrameRecord;

using OutFrames = std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>>;

class ChannelService {
 public:
  virtual ~ChannelService() = default;
  virtual OutFrames on_welcome(std::uint64_t /*connection*/) { return {}; }
  virtual OutFrames on_frame(const MuxFrameRecord& /*frame*/) { return {}; }
};

}  // namespace qm::sim
