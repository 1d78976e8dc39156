#include "client/native/testing/frames_at_rest.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>
#include <thread>

namespace qm::native::test {

namespace {

using Clock = std::chrono::steady_clock;

// "2026-12-18T10:28:09.123456Z" as microseconds since the epoch.
std::optional<std::int64_t> stamp_micros(std::string_view s) {
  std::tm tm{};
  unsigned micros = 0;
  const std::string text(s.substr(0, 27));
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6uZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &micros) != 7) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<std::int64_t>(::timegm(&tm)) * 1'000'000 + micros;
}

// Moves the pointer by one pixel to the side of (x, y) and back, one step a call.
void nudge(const RestProbe& p, int n) { move_pointer(p.display, n % 2 == 0 ? p.x + 1 : p.x, p.y); }

// Nudges until the client writes a line after byte `from` of its log; that line and how
// many nudges it took. None when no line came (the client is gone, or not counting).
std::optional<FrameCountLine> nudge_for_line(const RestProbe& p, std::size_t from, int& nudges) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    nudge(p, nudges++);
    std::optional<FrameCountLine> line;
    // A line is written at most once a second: a little more than that is waited for.
    const bool came = eventually(
        [&] {
          const auto lines = frame_count_lines(p.log(), from);
          if (!lines.empty()) line = lines.front();
          return line.has_value();
        },
        std::chrono::milliseconds(1200));
    if (came) return line;
  }
  return std::nullopt;
}

}  // namespace

std::vector<FrameCountLine> frame_count_lines(std::string_view log, std::size_t from) {
  static const std::regex fields(R"( total=(\d+) input=(\d+) woken=(\d+) deadline=(\d+)$)");
  std::vector<FrameCountLine> out;
  std::size_t at = std::min(from, log.size());
  // A line begun before `from` was written before: its rest is passed over.
  if (at > 0 && log[at - 1] != '\n') {
    const std::size_t end = log.find('\n', at);
    at = end == std::string_view::npos ? log.size() : end + 1;
  }
  for (std::size_t end; (end = log.find('\n', at)) != std::string_view::npos; at = end + 1) {
    const std::string_view line = log.substr(at, end - at);
    if (line.find(" quillmarsh::frame: frames built ") == std::string_view::npos) continue;
    std::cmatch m;
    const auto stamp = stamp_micros(line);
    if (!stamp || !std::regex_search(line.data(), line.data() + line.size(), m, fields)) continue;
    out.push_back({std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3]), std::stoull(m[4]), *stamp});
  }
  return out;
}

std::optional<double> process_cpu_seconds(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(stat.substr(close + 1));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3 to 13, then utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) in >> field;
  if (!(in >> utime >> stime)) return std::nullopt;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::optional<pid_t> window_pid(const XvfbDisplay& display, const std::string& id) {
  auto out = run_capture({"xdotool", "getwindowpid", id}, {{"DISPLAY", display.name()}});
  if (!out) return std::nullopt;
  const int pid = std::atoi(out->c_str());
  return pid > 0 ? std::optional<pid_t>(pid) : std::nullopt;
}

std::uint64_t RestFigures::at_rest() const {
  // Each nudge: its own frame, counted as input, and the one after it (a frame that ran
  // for input is followed by another).
  const std::uint64_t nudged = input + static_cast<std::uint64_t>(nudges);
  return built > nudged ? built - nudged : 0;
}

bool RestFigures::frames_within(double per_second, int once) const {
  // Another thread's news wakes the loop by itself (a refresh the session asked the
  // workspace for, a message that came): at most one a second, each with the frame after
  // it. Two frames of slack: a deadline asked for just before the span and served inside.
  const double news = static_cast<double>(woken);
  return failure.empty() && news <= seconds + 2.0 &&
         static_cast<double>(at_rest()) <= per_second * seconds + once + 2.0 + 2.0 * news;
}

std::string RestFigures::describe() const {
  if (!failure.empty()) return failure;
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "%llu frames at rest in %.2f s (%llu built: %llu for input, %llu woken; %d nudges), CPU %.2f%% of a core",
                static_cast<unsigned long long>(at_rest()), seconds, static_cast<unsigned long long>(built),
                static_cast<unsigned long long>(input), static_cast<unsigned long long>(woken), nudges,
                cpu_share() * 100.0);
  return buf;
}

RestFigures frames_at_rest(const RestProbe& probe, std::chrono::milliseconds rest) {
  RestFigures f;
  // To the resting place, then a line that comes after whatever the move itself changed
  // (a hover shown or gone) has settled: the one after the next. A pointer at rest there
  // already changes nothing.
  const auto at = run_capture({"xdotool", "getmouselocation", "--shell"}, {{"DISPLAY", probe.display.name()}});
  const bool resting = at && at->find("Y=" + std::to_string(probe.y) + "\n") != std::string::npos &&
                       (at->find("X=" + std::to_string(probe.x) + "\n") != std::string::npos ||
                        at->find("X=" + std::to_string(probe.x + 1) + "\n") != std::string::npos);
  move_pointer(probe.display, probe.x, probe.y);
  int nudges = 0;
  std::optional<FrameCountLine> start;
  for (int i = resting ? 1 : 0; i < 2; ++i) {
    start = nudge_for_line(probe, probe.log().size(), nudges);
    if (!start) {
      f.failure = "no \"frames built\" line came after the pointer moved (is quillmarsh::frame at debug?)";
      return f;
    }
  }
  const auto cpu_start = process_cpu_seconds(probe.client);
  const auto t_start = Clock::now();

  // Nothing moves.
  if (probe.rest_begins) probe.rest_begins();
  std::this_thread::sleep_for(rest);
  if (probe.rest_ends) probe.rest_ends();

  nudges = 0;
  const std::optional<FrameCountLine> end = nudge_for_line(probe, probe.log().size(), nudges);
  const auto cpu_end = process_cpu_seconds(probe.client);
  const auto t_end = Clock::now();
  if (!end || !cpu_start || !cpu_end) {
    f.failure = end ? "the client's CPU time could not be read" : "no \"frames built\" line came after the rest";
    return f;
  }
  f.built = end->total - start->total;
  f.input = end->input - start->input;
  f.woken = end->woken - start->woken;
  // The start line's own nudge is followed by a frame inside the span too.
  f.nudges = nudges + 1;
  f.seconds = static_cast<double>(end->at_us - start->at_us) / 1e6;
  f.cpu_seconds = *cpu_end - *cpu_start;
  f.watched_seconds = std::chrono::duration<double>(t_end - t_start).count();
  return f;
}

}  // namespace qm::native::test
