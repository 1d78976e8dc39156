#pragma once
// A helper process of a window test (a window manager, xev, the demo script...), ended
// when the test is done. With `group`, it leads a process group of its own and the whole
// group (it and everything it started) is ended.

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

}  // namespace qm::native::test
