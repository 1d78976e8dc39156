#pragma once
// Starting a private Xvfb for a test. Xvfb takes a free display number itself
// (-displayfd) and names it once it accepts clients. A number chosen by the test could be
// taken between the choice and the server's start: tests run in parallel, and a second
// Xvfb on a taken number lives long enough for its test to find the first one's server,
// and use it (two tests then type into each other's windows).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "client/native/testing/child_exec.hpp"

namespace qm::native::test {

struct StartedXvfb {
  pid_t pid = -1;    // -1: none started
  std::string name;  // ":N"
};

// Xvfb with one screen of `screen` ("WxHxDEPTH"), no TCP, no reset, and `extra` options;
// `death_signal` reaches it when the thread that started it ends.
inline StartedXvfb start_xvfb(const std::string& screen, int death_signal, const std::vector<std::string>& extra = {}) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  std::vector<std::string> argv{"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  const ChildExec exec(argv, {});
  const pid_t pid = ::fork();
  if (pid == 0) {
    redirect_to(STDOUT_FILENO, "/dev/null");
    redirect_to(STDERR_FILENO, "/dev/null");
    if (fds[1] == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else {
      ::dup2(fds[1], 3);
    }
    ::prctl(PR_SET_PDEATHSIG, death_signal);
    exec.exec();
  }
  ::close(fds[1]);
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pid > 0 && number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fds[0], POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    char c = 0;
    if (::read(fds[0], &c, 1) != 1) break;  // the server ended without a number
    number += c;
  }
  ::close(fds[0]);
  if (pid <= 0) return {};
  const std::size_t end = number.find('\n');
  if (end == std::string::npos || end == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return {};
  }
  return {pid, ":" + number.substr(0, end)};
}

}  // namespace qm::native::test
