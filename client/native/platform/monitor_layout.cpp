/*
 * Turns the text of `xrandr --listmonitors` into a MonitorLayout and keeps one result for the
 * whole process. The first caller starts a detached thread that runs the program, gathers its
 * output up to a deadline, parses it and publishes the outcome in a mutex-guarded cache, from
 * which snapshots are copied. Parsing takes two passes: the first reads the monitors line by line
 * and finds their bounding box, the second walks them in sorted order and places them, because the
 * offsets need the minimum over all monitors.
 */
#include "client/native/platform/monitor_layout.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <thread>

#include "client/core/base/env.hpp"

extern char** environ;

namespace qm::native {

namespace {

constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kU16Max = 65535;

// Clamps instead of wrapping: x = 2147483647 plus a width of 1920 stays 2147483647.
std::int32_t sat32(std::int64_t v) { return static_cast<std::int32_t>(std::clamp(v, kI32Min, kI32Max)); }

struct FoundMonitor {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The first whitespace-separated token holding both an "x" and a "+".
std::optional<std::string_view> geometry_token(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t j = i;
    while (j < line.size() && !is_space(line[j])) ++j;
    if (j > i) {
      std::string_view tok = line.substr(i, j - i);
      // In "0: +*eDP-1 1920/344x1080/194+0+0 eDP-1" the second token has a "+" but no "x", so the
      // third is taken.
      if (tok.find('x') != std::string_view::npos && tok.find('+') != std::string_view::npos) return tok;
    }
    i = j;
  }
  return std::nullopt;
}

// "1920/527x1080/296+0+0": width, then the height after the next "x", then x and y after
// the next two "+".
std::optional<FoundMonitor> parse_geometry(std::string_view tok) {
  std::size_t pos = 0;
  auto w = parse_digit_run(tok, pos);
  if (!w) return std::nullopt;
  // Searching from the end of the digits just read jumps over the "/527" between the width and the
  // "x".
  pos = tok.find('x', pos);
  if (pos == std::string_view::npos) return std::nullopt;
  ++pos;
  auto h = parse_digit_run(tok, pos);
  if (!h) return std::nullopt;
  pos = tok.find('+', pos);
  if (pos == std::string_view::npos) return std::nullopt;
  ++pos;
  auto x = parse_digit_run(tok, pos);
  if (!x) return std::nullopt;
  pos = tok.find('+', pos);
  if (pos == std::string_view::npos) return std::nullopt;
  ++pos;
  auto y = parse_digit_run(tok, pos);
  if (!y) return std::nullopt;
  // A monitor without area is dropped like an unreadable line; the caller goes on with the next
  // line.
  if (*w < 1 || *h < 1) return std::nullopt;
  return FoundMonitor{*x, *y, *w, *h};
}

}  // namespace

std::optional<std::int32_t> parse_digit_run(std::string_view text, std::size_t& pos) {
  std::size_t i = pos;
  std::int64_t value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + (text[i] - '0');
    // Checked after every digit, so value is at most 2147483647 * 10 + 9 before the test and
    // cannot overflow 64 bits. On failure pos stays where it was.
    if (value > kI32Max) return std::nullopt;
    ++i;
  }
  if (i == pos) return std::nullopt;
  pos = i;
  return static_cast<std::int32_t>(value);
}

std::optional<MonitorLayout> parse_xrandr_monitors(std::string_view output) {
  std::vector<FoundMonitor> found;
  // The extremes start inverted so that the first monitor found replaces all four.
  std::int64_t min_x = kI32Max, min_y = kI32Max, max_right = kI32Min, max_bottom = kI32Min;
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto tok = geometry_token(line)) {
      if (auto m = parse_geometry(*tok)) {
        found.push_back(*m);
        min_x = std::min<std::int64_t>(min_x, m->x);
        min_y = std::min<std::int64_t>(min_y, m->y);
        max_right = std::max<std::int64_t>(max_right, sat32(std::int64_t{m->x} + m->width));
        max_bottom = std::max<std::int64_t>(max_bottom, sat32(std::int64_t{m->y} + m->height));
      }
    }
    if (end == output.size()) break;
    start = end + 1;
  }
  if (found.empty()) return std::nullopt;

  // This order decides the order of the remote slices. Being stable, the sort keeps xrandr's order
  // for monitors at the same position.
  std::stable_sort(found.begin(), found.end(), [](const FoundMonitor& a, const FoundMonitor& b) {
    return a.x != b.x ? a.x < b.x : a.y < b.y;
  });

  MonitorLayout layout;
  std::int64_t sum = 0;
  std::int64_t max_height = 0;
  for (const FoundMonitor& m : found) {
    // The casts below need values that fit 16 bits; one that does not gives up the whole layout
    // rather than being truncated.
    if (m.width > kU16Max || m.height > kU16Max || sum > kU16Max) return std::nullopt;
    LayoutMonitor lm;
    lm.offset_x = sat32(std::int64_t{m.x} - min_x);
    lm.offset_y = sat32(std::int64_t{m.y} - min_y);
    // The slice starts where the previous ones end, whatever the local arrangement. Two 1920x1080
    // monitors stacked at (0,0) and (0,1080) get remote_x 0 and 1920: total_width is 3840 while
    // size is 1920 by 2160.
    lm.remote_x = static_cast<std::uint16_t>(sum);
    lm.remote_y = 0;
    lm.width = static_cast<std::uint16_t>(m.width);
    lm.height = static_cast<std::uint16_t>(m.height);
    layout.monitors.push_back(lm);
    sum += m.width;
    max_height = std::max<std::int64_t>(max_height, m.height);
  }
  layout.origin = {static_cast<float>(min_x), static_cast<float>(min_y)};
  layout.size = {static_cast<float>(sat32(max_right - min_x)), static_cast<float>(sat32(max_bottom - min_y))};
  layout.total_width = static_cast<float>(sum);
  layout.max_height = static_cast<float>(max_height);
  return layout;
}

std::optional<MonitorLayout> probe_xrandr_monitors(const MonitorProbeOptions& options) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the program; only the copy that dup2 places on its
  // standard output stays open there.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  if (devnull >= 0) {
    posix_spawn_file_actions_adddup2(&actions, devnull, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, devnull, STDERR_FILENO);
  }
  // The argument array needs writable char pointers, hence the local copies.
  std::string program = options.program;
  std::string arg = "--listmonitors";
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (devnull >= 0) ::close(devnull);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }

  std::string out;
  bool ok = true;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ok = false;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // The wait is cut to a second at most, which also keeps the cast to int in range; the loop
    // then checks the deadline again.
    const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (r < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (r == 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      ok = false;
      break;
    }
    // End of file comes only when no write end is left open, which is why the parent closed its
    // own right after the spawn.
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > options.max_output) {
      ok = false;
      break;
    }
  }
  ::close(fds[0]);
  // The output is complete at end of file, but the program may linger after closing it;
  // the deadline bounds that wait too.
  int status = 0;
  bool reaped = false;
  // Skipped after a failed read, a timeout or too much output: those go straight to the kill
  // below. waitpid has no timeout of its own, so the exit is polled every 5 ms.
  while (ok && !reaped) {
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      reaped = true;
    } else if (w < 0 && errno != EINTR) {
      ok = false;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      ok = false;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The blocking wait after the kill collects the child, so that no zombie is left behind.
  if (!reaped) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // While ok holds, the child was reaped above and status is its real exit status.
  if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  if (!is_valid_utf8(out)) return std::nullopt;
  return parse_xrandr_monitors(out);
}

namespace {

struct ProbeCache {
  std::once_flag started;
  std::mutex mutex;
  LayoutSnapshot value;
};

// Never destroyed: the probe thread is detached and may finish after main returns.
ProbeCache& cache() {
  static ProbeCache* c = new ProbeCache;
  return *c;
}

// Status and layout change under one lock, so a snapshot cannot say Present without a layout.
void publish(std::optional<MonitorLayout> layout) {
  ProbeCache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.value.status = layout ? LayoutStatus::Present : LayoutStatus::Absent;
  c.value.layout = std::move(layout);
}

}  // namespace

void start_monitor_probe() {
  std::call_once(cache().started, [] {
    try {
      std::thread([] { publish(probe_xrandr_monitors()); }).detach();
    } catch (const std::exception&) {
      // Without a thread the result is Absent, not Pending for good. Catching the exception also
      // matters to call_once, which would otherwise count the call as not done and run it again.
      publish(std::nullopt);
    }
  });
}

LayoutSnapshot monitor_layout_snapshot() {
  // Must come before the lock: if the thread cannot be started, publish runs on this thread and
  // takes the same mutex, which is not recursive.
  start_monitor_probe();
  ProbeCache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.value;
}

}  // namespace qm::native
