/*
 * Starts VNC servers and X helper programs as child processes and reads back what they show. The
 * children go through spawn_with, which sets their DISPLAY, standard streams and process group.
 * The server classes share one pattern: pick a free port, spawn, poll with wait_ready until the
 * port takes connections, and try again if that fails. The process id is stored only once the
 * server is ready, so ok() stays false otherwise.
 */
#include "client/core/testing/xvnc.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include <X11/Xlib.h>

extern char** environ;

namespace qm::testing {

namespace {

using Clock = std::chrono::steady_clock;

// The inherited DISPLAY is dropped even when `display` is empty, so a child cannot end up on the
// screen of whoever runs the tests.
std::vector<std::string> env_with_display(const std::string& display) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
  }
  if (!display.empty()) env.push_back("DISPLAY=" + display);
  return env;
}

// The pointers lead into v's strings, so v must outlive the result and stay unchanged. The closing
// null marks the end of the list for posix_spawnp.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Spawns argv with the given fds as stdin/stdout (-1: /dev/null) and stderr to /dev/null.
pid_t spawn_with(const std::vector<std::string>& argv, const std::string& display, int in_fd, int out_fd) {
  std::vector<std::string> args = argv;
  std::vector<std::string> env = env_with_display(display);
  auto c_args = c_strings(args);
  auto c_env = c_strings(env);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a stop reaches what it starts too.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 gives the child a group numbered like its own pid, which run_command's kill of -pid
  // relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, c_args[0], &fa, &attr, c_args.data(), c_env.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// Binding to port 0 lets the kernel choose; the number is read back and the socket closed so that
// a server can bind it. Returns 0 on failure, on which the callers try again.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool can_connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// waitpid gives 0 while the child runs. Once it has ended, this call reaps it and its exit status
// is gone; later calls get -1 and also return false.
bool alive(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

// Polls `ready` until the server just started as `pid` is ready, for 20 s at most; a
// server that ends or is not ready by then is stopped.
bool wait_ready(pid_t pid, const std::function<bool()>& ready) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  // A server that exits early ends the loop at once instead of using up the 20 s.
  while (Clock::now() < deadline && alive(pid)) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop_process(pid);
  return false;
}

}  // namespace

bool have_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // Walks PATH entry by entry: "/usr/bin:/bin" has its colon at 8, so this tries "/usr/bin", then
  // goes on at 9 with "/bin". Empty entries are skipped.
  while (start <= p.size()) {
    const std::size_t end = p.find(':', start);
    const std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

CommandResult run_command(const std::vector<std::string>& argv, const std::string& display, const std::string& input,
                          int limit_s) {
  CommandResult r;
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return r;
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return r;
  }
  const pid_t pid = spawn_with(argv, display, in_pipe[0], out_pipe[1]);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // The parent's copies of the child's pipe ends are closed by now. If it kept the write end of
  // out_pipe, the read loop below would not see the end of output.
  if (pid < 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    return r;
  }
  // Small inputs only: they fit in the pipe.
  if (!input.empty()) (void)!::write(in_pipe[1], input.data(), input.size());
  ::close(in_pipe[1]);
  const auto deadline = Clock::now() + std::chrono::seconds(limit_s);
  char buf[65536];
  bool killed = false;
  for (;;) {
    pollfd pfd{out_pipe[0], POLLIN, 0};
    // The time left is worked out anew each round, so output that trickles in cannot stretch the
    // limit. At zero the whole process group is killed.
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) {
      ::kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    const int n = ::poll(&pfd, 1, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    const ssize_t got = ::read(out_pipe[0], buf, sizeof buf);
    if (got <= 0) break;
    r.out.append(buf, static_cast<std::size_t>(got));
  }
  ::close(out_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program killed at the limit and one that died of a signal both give -1, like the start
  // failures above.
  r.exit_code = (!killed && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return r;
}

int run_quiet(const std::vector<std::string>& argv, const std::string& display, const std::string& input, int limit_s) {
  int in_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return -1;
  const pid_t pid = spawn_with(argv, display, in_pipe[0], -1);
  ::close(in_pipe[0]);
  if (pid < 0) {
    ::close(in_pipe[1]);
    return -1;
  }
  if (!input.empty()) (void)!::write(in_pipe[1], input.data(), input.size());
  ::close(in_pipe[1]);
  const auto deadline = Clock::now() + std::chrono::seconds(limit_s);
  int status = 0;
  // Polls for the program's own exit rather than the end of its output, so a child it leaves
  // running does not hold up the return.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t spawn_background(const std::vector<std::string>& argv, const std::string& display, const std::string& out_path) {
  // Created or emptied before the start, so an earlier run's contents cannot be taken for new
  // output.
  const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const pid_t pid = spawn_with(argv, display, -1, fd);
  ::close(fd);
  return pid;
}

void stop_process(pid_t pid) {
  // The guard matters: kill with 0 would signal the caller's own process group, and with -1 every
  // process it may signal.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  int status = 0;
  // The loop also ends on -1, when the child was reaped already. A child still running after 10 s
  // is killed outright and waited for.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Xvnc::Xvnc(std::uint16_t width, std::uint16_t height, const std::vector<std::string>& extra) {
  std::vector<std::string> options = {"-geometry", std::to_string(width) + "x" + std::to_string(height),
                                      "-depth", "24", "-SecurityTypes", "None"};
  options.insert(options.end(), extra.begin(), extra.end());
  start("Xvnc", options);
}

Xvnc::Xvnc(TightVncServer, std::uint16_t width, std::uint16_t height) {
  // Without a password file it offers security type None.
  start("Xtightvnc", {"-geometry", std::to_string(width) + "x" + std::to_string(height), "-depth", "24", "-fp",
                      "/usr/share/fonts/X11/misc/"});
}

void Xvnc::start(const std::string& program, const std::vector<std::string>& options) {
  if (!have_program(program)) return;
  // Seeded from the process id and the clock, so test processes running side by side tend to try
  // different displays.
  std::mt19937 rng(static_cast<unsigned>(::getpid()) * 7919u + static_cast<unsigned>(Clock::now().time_since_epoch().count()));
  for (int attempt = 0; attempt < 20 && pid_ < 0; ++attempt) {
    // Gives display numbers 200 to 899; one whose lock file or socket exists uses up an attempt.
    const int n = 200 + static_cast<int>(rng() % 700);
    if (exists("/tmp/.X" + std::to_string(n) + "-lock") || exists("/tmp/.X11-unix/X" + std::to_string(n))) continue;
    const std::uint16_t port = free_port();
    if (port == 0) continue;
    std::vector<std::string> argv = {program,      ":" + std::to_string(n), "-rfbport", std::to_string(port),
                                     "-interface", "127.0.0.1",             "-nolisten", "tcp"};
    argv.insert(argv.end(), options.begin(), options.end());
    const pid_t pid = spawn_with(argv, "", -1, -1);
    if (pid < 0) return;
    // X clients need the display's socket and VNC viewers the port, so both must be there. On
    // failure wait_ready has stopped the server, and the next attempt takes new numbers.
    if (!wait_ready(pid, [&] { return exists("/tmp/.X11-unix/X" + std::to_string(n)) && can_connect(port); })) continue;
    pid_ = pid;
    display_ = ":" + std::to_string(n);
    port_ = port;
  }
}

Xvnc::~Xvnc() { stop(); }

X11vnc::X11vnc(const std::string& display) {
  if (!have_program("x11vnc")) return;
  for (int attempt = 0; attempt < 10 && pid_ < 0; ++attempt) {
    const std::uint16_t port = free_port();
    if (port == 0) continue;
    // Without -forever x11vnc exits when its first client disconnects, and here the first to
    // connect is the readiness probe.
    const pid_t pid = spawn_with({"x11vnc", "-display", display, "-rfbport", std::to_string(port), "-localhost",
                                  "-nopw", "-forever", "-shared", "-norc", "-noipv6", "-quiet"},
                                 "", -1, -1);
    if (pid < 0) return;
    if (!wait_ready(pid, [&] { return can_connect(port); })) continue;
    pid_ = pid;
    port_ = port;
  }
}

X11vnc::~X11vnc() {
  if (pid_ > 0) stop_process(pid_);
}

std::optional<std::vector<int>> keys_down_on(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return std::nullopt;
  char map[32] = {};
  XQueryKeymap(d, map);
  XCloseDisplay(d);
  std::vector<int> down;
  // The map holds 256 bits, one for each keycode, lowest bit first: keycode 38 is byte 4, bit 6.
  // An empty result means no key is down, unlike nullopt.
  for (int code = 0; code < 256; ++code) {
    if ((map[code / 8] >> (code % 8)) & 1) down.push_back(code);
  }
  return down;
}

void Xvnc::stop() {
  if (pid_ > 0) stop_process(pid_);
  // Makes a second stop, such as the destructor's, do nothing and ok() false; display() and port()
  // keep their old values.
  pid_ = -1;
}

std::vector<std::uint8_t> Xvnc::screenshot_rgb(unsigned width, unsigned height) const {
  const auto r = run_command({"import", "-window", "root", "-depth", "8", "rgb:-"}, display_);
  // Three bytes a pixel, so 1024 by 768 must give 2,359,296 bytes; any other total gives an empty
  // result.
  if (r.exit_code != 0 || r.out.size() != std::size_t{width} * height * 3) return {};
  return std::vector<std::uint8_t>(r.out.begin(), r.out.end());
}

std::string Xvnc::dimensions() const {
  const auto r = run_command({"xdpyinfo"}, display_);
  const auto at = r.out.find("dimensions:");
  if (at == std::string::npos) return {};
  // Skips the 11 characters of the label and the blanks after it, then takes the text up to the
  // next blank: "dimensions:    1024x768 pixels" gives "1024x768".
  std::size_t i = at + 11;
  while (i < r.out.size() && r.out[i] == ' ') ++i;
  const auto end = r.out.find(' ', i);
  return r.out.substr(i, end - i);
}

QemuVnc::QemuVnc() {
  if (!have_program("qemu-system-x86_64")) return;
  // The server listens on 5900 plus the display number it is given.
  constexpr std::uint16_t kFirstVncPort = 5900;
  for (int attempt = 0; attempt < 20 && pid_ < 0; ++attempt) {
    const std::uint16_t port = free_port();
    // The option takes a display number, so port 40123 is passed as 34223 and the port has to lie
    // above 5900. This also catches free_port's 0.
    if (port <= kFirstVncPort) continue;
    const auto started = Clock::now();
    const pid_t pid = spawn_with({"qemu-system-x86_64", "-display", "none", "-vnc",
                                  "127.0.0.1:" + std::to_string(port - kFirstVncPort), "-nodefaults", "-vga", "std"},
                                 "", -1, -1);
    if (pid < 0) return;
    if (!wait_ready(pid, [&] { return can_connect(port); })) continue;
    pid_ = pid;
    port_ = port;
    // Counts from just before this attempt's spawn, leaving earlier attempts out; wait_ready
    // sleeps 10 ms between probes, which limits how fine the figure is.
    start_time_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  }
}

QemuVnc::~QemuVnc() {
  if (pid_ > 0) stop_process(pid_);
}

}  // namespace qm::testing
