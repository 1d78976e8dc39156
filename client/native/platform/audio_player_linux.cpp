/*
 * Starts a player process with a pipe as its standard input and feeds it bytes through that pipe.
 * The launcher builds the pipe, spawns the program and hands the process id and the write end to a
 * LinuxAudioPlayer, which owns both until stop. Writing relies on two settings made by the
 * launcher: SIGPIPE ignored, so a dead player shows up as an error, and a non-blocking write end,
 * so a full pipe can be waited for with a limit.
 */
#include "client/native/platform/audio_player_linux.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

extern char** environ;

namespace qm::native::platform {

std::string os_error_text(int err) {
  char buf[256];
  const char* text = ::strerror_r(err, buf, sizeof(buf));  // GNU form: may return a static text
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

Result<void, std::string> LinuxAudioPlayer::write_all(std::span<const std::uint8_t> bytes,
                                                     const std::function<bool()>& give_up) {
  // After stop the descriptor is -1, so a late write gets the bad-descriptor text.
  if (fd_ < 0) return Err{os_error_text(EBADF)};
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // The pipe is full: wait for the player in slices, asking whether to go on.
        pollfd p{fd_, POLLOUT, 0};
        const int r = ::poll(&p, 1, 250);
        // give_up is asked only after 250 ms without room in the pipe. Any other poll result leads
        // back to write, which reports the pipe's real state.
        if (r == 0 && give_up && give_up()) return Err{std::string("audio player stopped reading")};
        continue;
      }
      return Err{os_error_text(errno)};
    }
    if (n == 0) return Err{std::string("failed to write whole buffer")};
    // A write may take only part: of 10000 bytes with 4096 accepted, 5904 remain for the next
    // round.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

void LinuxAudioPlayer::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);  // fails harmlessly when the player has already ended
    int status = 0;
    // Reaps the player so no zombie stays; a signal merely restarts the wait.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Once reaped, the id may be reused by the system, so a repeated stop must not signal it.
    pid_ = -1;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

LinuxAudioPlayerLauncher::LinuxAudioPlayerLauncher() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

Result<std::unique_ptr<AudioPlayer>, std::string> LinuxAudioPlayerLauncher::start(const PlayerCommand& command) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Err{os_error_text(errno)};
  const int read_end = pipe_fds[0];
  const int write_end = pipe_fds[1];

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_adddup2(&actions, read_end, STDIN_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Nothing of ours (sockets, the log file) leaks into the player.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // An ignored signal stays ignored across exec, so the player needs SIGPIPE reset explicitly.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without an empty mask the player would inherit the signals blocked in the calling thread.
  sigset_t no_mask;
  sigemptyset(&no_mask);
  ::posix_spawnattr_setsigmask(&attr, &no_mask);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // The pointers refer to the local strings below, which must stay unchanged until the spawn
  // returns.
  std::vector<char*> argv;
  std::string program = command.program;
  std::vector<std::string> args = command.args;
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  ::close(read_end);
  // The spawn call returns its error number directly instead of through errno. Our copy of the
  // read end is closed by now, so the player's exit breaks the pipe.
  if (rc != 0) {
    ::close(write_end);
    return Err{os_error_text(rc)};
  }
  // Non-blocking on our side only, so a full pipe is waited for in slices (write_all).
  ::fcntl(write_end, F_SETFL, ::fcntl(write_end, F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<AudioPlayer>(std::make_unique<LinuxAudioPlayer>(pid, write_end));
}

}  // namespace qm::native::platform
