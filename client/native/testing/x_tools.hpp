#pragma once
// Test helpers for the X11 clipboard: a private Xvfb display and the programs that play
// "another program" on it (xclip), run with argument lists and waited for with limits.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/core/testing/eventually.hpp"
#include "client/native/testing/child_exec.hpp"
#include "client/native/testing/xvfb_start.hpp"

namespace qm::test {

using qm::testing::eventually;

// Runs a program on `display`; gives its standard output when it exits with status 0.
// `input`: a file for its standard input. `limit` bounds the wait (the child is killed).
inline std::optional<std::string> run_program(const std::vector<std::string>& argv, const std::string& display,
                                              const std::string& input = "/dev/null",
                                              std::chrono::milliseconds limit = std::chrono::seconds(30),
                                              bool capture = true) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const native::test::ChildExec child(argv, {{"DISPLAY", display}});
  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    int in = open(input.c_str(), O_RDONLY);
    int null = open("/dev/null", O_WRONLY);
    dup2(in, 0);
    dup2(capture ? out[1] : null, 1);
    dup2(null, 2);
    child.exec();
  }
  close(out[1]);
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  std::string data;
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  bool exited = false;
  char buf[65536];
  for (;;) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;  // every writer closed its end
    if (!exited && waitpid(pid, &status, WNOHANG) == pid) exited = true;
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  close(out[0]);
  if (!exited) {
    if (waitpid(pid, &status, WNOHANG) != pid) {
      const auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() >= grace) {
          kill(pid, SIGKILL);
          waitpid(pid, &status, 0);
          return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return data;
}

// A private Xvfb on a display number it takes itself, stopped by its process id.
class XDisplay {
 public:
  XDisplay() {
    native::test::StartedXvfb x = native::test::start_xvfb("640x480x24", SIGTERM);
    pid_ = x.pid;
    name_ = std::move(x.name);
  }
  ~XDisplay() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    if (!eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(10))) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;
  bool ok() const { return pid_ > 0; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  pid_t pid_ = -1;
};

// xclip puts `file` on the CLIPBOARD as `target` (it then serves it from a process of its
// own until another program takes the selection or the display ends).
inline bool xclip_put(const std::string& display, const std::string& file, const std::string& target) {
  // Its server process keeps running: output is not captured, so only its exit is awaited.
  return run_program({"xclip", "-selection", "clipboard", "-t", target, "-i", file}, display, "/dev/null",
                     std::chrono::seconds(30), false)
      .has_value();
}
inline std::optional<std::string> xclip_get(const std::string& display, const std::string& target = "UTF8_STRING") {
  return run_program({"xclip", "-selection", "clipboard", "-t", target, "-o"}, display);
}

inline std::string write_file(const std::filesystem::path& path, const std::string& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return {};
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
  return path.string();
}

}  // namespace qm::test
