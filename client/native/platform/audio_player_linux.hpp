#pragma once
// The player on Linux: posix_spawnp with the command's argument list (no shell), standard
// input a pipe held by us, standard output and standard error the null device (an unread
// pipe there could stall the player), every other descriptor closed, and SIGPIPE back at
// its default in the child. Our own side of a closed pipe gets EPIPE, not the signal:
// the client ignores SIGPIPE process-wide.

#include <sys/types.h>

#include "client/native/platform/audio_player.hpp"

namespace qm::native::platform {

class LinuxAudioPlayer final : public AudioPlayer {
 public:
  LinuxAudioPlayer(pid_t pid, int stdin_fd) : pid_(pid), fd_(stdin_fd) {}
  ~LinuxAudioPlayer() override { stop(); }
  LinuxAudioPlayer(const LinuxAudioPlayer&) = delete;
  LinuxAudioPlayer& operator=(const LinuxAudioPlayer&) = delete;

  Result<void, std::string> write_all(std::span<const std::uint8_t> bytes,
                                      const std::function<bool()>& give_up = {}) override;
  void stop() override;

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

class LinuxAudioPlayerLauncher final : public AudioPlayerLauncher {
 public:
  // Makes sure SIGPIPE is ignored process-wide (the client's entry does so too): a player
  // that exits must give a write error, never end the client.
  LinuxAudioPlayerLauncher();
  Result<std::unique_ptr<AudioPlayer>, std::string> start(const PlayerCommand& command) override;
};

// The system's description of an errno value: "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace qm::native::platform
