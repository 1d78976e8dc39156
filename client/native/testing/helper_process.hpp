#pragma once
// A helper process of a window test (a window manager, xev, the demo script...), ended
// when the test is done. With `group`, it leads a process group of its own and the whole
// group (it and everything it started) is ended.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <csignal>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client/native/testing/child_exec.hpp"

namespace qm::native::test {

class Proc {
 public:
  Proc(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const std::string& out,
       bool group = false)
      : group_(group) {
    const ChildExec exec(argv, env);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (group) ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      redirect_to(STDOUT_FILENO, out.c_str());
      ::dup2(STDOUT_FILENO, STDERR_FILENO);
      exec.exec();
    }
  }
  ~Proc() {
    if (pid_ <= 0) return;
    const pid_t target = group_ ? -pid_ : pid_;
    ::kill(target, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        if (group_) ::kill(target, SIGKILL);  // anything of the group still there
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(target, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool group_ = false;
};

// Runs a program to its end (no signal); its output and errors go into `scratch`, whose
// text is returned.
inline std::string run_to_end(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                              const std::string& scratch) {
  const ChildExec exec(argv, env);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    redirect_to(STDOUT_FILENO, scratch.c_str());
    ::dup2(STDOUT_FILENO, STDERR_FILENO);
    exec.exec();
  }
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  std::string text;
  if (FILE* f = std::fopen(scratch.c_str(), "rb")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

// A loopback TCP port that was free a moment ago, for a server the test starts.
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

}  // namespace qm::native::test
