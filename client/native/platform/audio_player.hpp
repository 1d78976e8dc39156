#pragma once
// The external player that turns the session's PCM into sound: a program started with a
// fixed argument list whose standard input receives the raw samples.
//
//   AudioPlayerLauncher& launcher = ...;                 // LinuxAudioPlayerLauncher, FakeAudioPlayerLauncher
//   auto player = launcher.start(kPaplayCommand);        // the player, or the system's error text
//   player.value()->write_all(pcm);                      // blocks until every byte is written
//   player.value()->stop();                              // terminate, reap, close the pipe
//
// Both calls block; they belong on a blocking-pool thread, never on the GUI thread or a
// runtime worker.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "client/core/base/result.hpp"

namespace qm::native::platform {

struct PlayerCommand {
  std::string program;  // looked up on PATH
  std::vector<std::string> args;
};

// The two players, in the order they are tried: 48 kHz, mono, signed 16-bit LE, raw.
inline const PlayerCommand kPaplayCommand{
    "paplay", {"--raw", "--rate", "48000", "--format", "s16le", "--channels", "1", "--latency-msec", "60"}};
inline const PlayerCommand kAplayCommand{"aplay", {"-q", "-t", "raw", "-f", "S16_LE", "-r", "48000", "-c", "1"}};

// A running player.
class AudioPlayer {
 public:
  virtual ~AudioPlayer() = default;
  // Writes every byte to the player's standard input. An interrupted write is repeated;
  // a write of 0 bytes is "failed to write whole buffer"; any other failure gives the
  // system's description (a player that has exited: the broken pipe). While the player
  // does not read, `give_up` is asked now and then; when it answers true the write ends
  // with "audio player stopped reading", so a stalled player cannot hold its caller for
  // ever.
  virtual Result<void, std::string> write_all(std::span<const std::uint8_t> bytes,
                                              const std::function<bool()>& give_up = {}) = 0;
  // Terminates the player, waits for it and releases its handles, the pipe's write end
  // last. Harmless when repeated or when the player has already ended.
  virtual void stop() = 0;
};

class AudioPlayerLauncher {
 public:
  virtual ~AudioPlayerLauncher() = default;
  // Starts one program: the player, or the error text of the failed start (the system's
  // description, or "{program} stdin unavailable").
  virtual Result<std::unique_ptr<AudioPlayer>, std::string> start(const PlayerCommand& command) = 0;
};

}  // namespace qm::native::platform
