/*
 * Finds external tools on PATH and runs them with posix_spawn in one of two ways. run_capture
 * blocks until the child has closed both output pipes and exited, then returns its output and
 * status; spawn_detached returns as soon as the child has started and leaves reaping to a
 * background thread. Start failures are reported as text built from the error number.
 */
#include "client/native/platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace qm::native {

namespace {

bool is_regular_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The pointers borrow from argv, which must outlive the result; the closing null marks the end of
// the list.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

std::string errno_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

}  // namespace

std::optional<std::filesystem::path> resolve_on_path(std::string_view tool) {
  const char* path = std::getenv("PATH");
  if (path == nullptr || tool.empty() || tool.find('/') != std::string_view::npos) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const std::size_t colon = rest.find(':');
    // Without a colon the count is npos, so the last entry is all that remains: "/usr/bin:/bin"
    // gives "/usr/bin", then "/bin".
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + std::string(tool);
      if (is_regular_file(candidate)) return std::filesystem::path(candidate);
      candidate += ".exe";
      if (is_regular_file(candidate)) return std::filesystem::path(candidate);
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

bool find_on_path(std::string_view tool) { return resolve_on_path(tool).has_value(); }

CaptureOutcome run_capture(const std::vector<std::string>& argv, std::size_t max_output) {
  CaptureOutcome outcome;
  if (argv.empty()) {
    outcome.spawn_error = errno_text(EINVAL);
    return outcome;
  }
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child, which holds only the dup2 copies
  // on 1 and 2.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    outcome.spawn_error = errno_text(errno);
    return outcome;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    outcome.spawn_error = errno_text(errno);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return outcome;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  auto args = c_argv(argv);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // posix_spawn returns the error number itself, so rc is used here and not errno.
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    outcome.spawn_error = errno_text(rc);
    return outcome;
  }
  CaptureResult r;
  // Both pipes are watched together: reading one to its end first could hang once the child fills
  // the other and stops.
  std::array<pollfd, 2> fds{{{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&r.out, &r.err};
  int open = 2;
  std::array<char, 16384> buf{};
  while (open > 0) {
    // There is no time limit, so a dialog may stay open as long as the user likes.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n > 0) {
        std::string& sink = *sinks[i];
        // Past the limit the bytes are still read but dropped, so the child does not block on a
        // full pipe. With 10 bytes of room left and 16 read, 10 are kept.
        if (sink.size() < max_output) sink.append(buf.data(), std::min<std::size_t>(n, max_output - sink.size()));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so the finished pipe can keep its slot and the index
        // still matches sinks.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // After a death by signal exit_code keeps its -1 and only signal is set.
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  outcome.result = std::move(r);
  return outcome;
}

std::optional<std::string> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return errno_text(EINVAL);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // In a session of its own the child is cut off from the client's controlling terminal and its
  // signals.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  auto args = c_argv(argv);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return errno_text(rc);
  // Its exit is never observed; the thread only keeps it from lingering as a zombie.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return std::nullopt;
}

std::string format_exit_status(const CaptureResult& r) {
  if (r.signal != 0) return "signal: " + std::to_string(r.signal);
  // The unsigned view makes the high bit testable: 3 gives "exit code: 3", -1 gives "exit code:
  // 0xffffffff".
  const auto code = static_cast<std::uint32_t>(r.exit_code);
  if (code & 0x80000000U) {
    std::array<char, 16> buf{};
    std::snprintf(buf.data(), buf.size(), "0x%x", code);
    return "exit code: " + std::string(buf.data());
  }
  return "exit code: " + std::to_string(r.exit_code);
}

}  // namespace qm::native
