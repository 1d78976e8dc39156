#include "client/core/base/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "client/core/base/env.hpp"
#include "client/core/base/text.hpp"
#include "client/core/base/time.hpp"

namespace qm::log {

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string Field::quoted(std::string_view s) {
  return s.size() <= kLoggedTextMaxBytes ? debug_quote(s) : debug_quote(logged_text(s));
}

std::string Field::bounded(std::string s) { return s.size() <= kLoggedTextMaxBytes ? std::move(s) : logged_text(s); }

std::string Field::render_double(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  // Whole numbers keep a ".0" so a float field never reads as an integer.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

namespace {

std::optional<LevelFilter> parse_level(std::string_view s) {
  std::string l = ascii_lower(s);
  if (l == "trace" || l == "5") return LevelFilter::Trace;
  if (l == "debug" || l == "4") return LevelFilter::Debug;
  if (l == "info" || l == "3") return LevelFilter::Info;
  if (l == "warn" || l == "2") return LevelFilter::Warn;
  if (l == "error" || l == "1") return LevelFilter::Error;
  if (l == "off" || l == "0") return LevelFilter::Off;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-' || c == '.';
  });
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = trim_ascii_whitespace(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (item.empty()) continue;
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto lvl = parse_level(item)) {
        f.default_ = *lvl;
      } else if (valid_target(item)) {
        f.directives_.push_back({std::string(item), LevelFilter::Trace});
      } else {
        return std::nullopt;
      }
      continue;
    }
    std::string_view target = trim_ascii_whitespace(item.substr(0, eq));
    auto lvl = parse_level(trim_ascii_whitespace(item.substr(eq + 1)));
    if (!lvl || !valid_target(target)) return std::nullopt;
    f.directives_.push_back({std::string(target), *lvl});
  }
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

std::string_view Filter::builtin_text() { return "info,opengl=warn,opengl::driver=warn,glsl=warn,sdl=warn"; }

Filter Filter::builtin() { return *parse(builtin_text()); }

bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    if (target.substr(0, d.target.size()) == d.target) {
      return static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(d.level);
    }
  }
  if (!default_) return false;
  return static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(*default_);
}

namespace {

// The writer's buffer: lines logged and not yet written, and the line being written.
struct Pending {
  std::vector<std::string> lines;
  std::size_t bytes = 0;
};

struct Logger {
  // What a log call reads to decide whether to log: one load, whoever is writing.
  // Filters are never freed, since a call may still be reading the one before; a process
  // sets a few.
  std::atomic<const Filter*> filter{nullptr};
  std::mutex filters_mu;
  std::vector<std::unique_ptr<const Filter>> filters;

  // The buffer, standard output and the capture. Held for the file only to hand lines
  // over, never while they are written.
  std::mutex mu;
  std::condition_variable wake;  // the writer thread: lines or a count to write
  std::condition_variable done;  // flush and the writer's replacement: lines written
  bool async = false;            // lines go to `fd` through the writer thread
  bool writer_started = false;
  bool writer_idle = false;
  std::thread::id writer_id;
  bool refusing = false;  // the file refused the writer's last lines
  Pending pending;
  std::size_t held = 0;  // bytes buffered or being written
  std::size_t buffer_cap = kLogBufferBytes;
  std::uint64_t dropped = 0;      // lines dropped (or refused) since the file last took lines
  std::uint64_t taken = 0;        // lines taken in, a drop count's line included
  std::uint64_t done_lines = 0;   // of those, written (or failed) by the writer
  std::atomic<std::uint64_t> dropped_total{0};

  int fd = -1;  // -1: standard output
  // The bounded file, when there is one (dirfd >= 0).
  int dirfd = -1;
  std::string name;
  std::uint64_t cap = kLogFileCapBytes;
  std::uint64_t size = 0;  // bytes in the current file
  std::atomic<std::uint64_t> written{0};
  bool capture = false;
  std::vector<std::string> captured;
};

Logger& logger() {
  // Never destroyed: detached threads may still log while the process exits.
  static Logger* l = [] {
    auto* made = new Logger();
    made->filters.push_back(std::make_unique<const Filter>(Filter::builtin()));
    made->filter.store(made->filters.back().get(), std::memory_order_release);
    return made;
  }();
  return *l;
}

const Filter& current_filter() { return *logger().filter.load(std::memory_order_acquire); }

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "ERROR";
}

// Writes whole lines and returns how many bytes of them the file took: all, or up to the
// end of the last line it took whole. A line it took only in part (the disk filled in its
// middle) is cut off again, so that the file never ends inside a line.
std::size_t write_whole_lines(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done == text.size()) return done;
  const std::size_t nl = text.substr(0, done).rfind('\n');
  const std::size_t whole = nl == std::string_view::npos ? 0 : nl + 1;
  if (whole < done) {
    // Appended: the file's end is where the write left the offset (standard output that is
    // no file cannot be cut).
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    const auto part = static_cast<off_t>(done - whole);
    if (end >= part) (void)!::ftruncate(fd, end - part);
  }
  return whole;
}

void close_file(Logger& l) {
  if (l.fd >= 0) ::close(l.fd);
  if (l.dirfd >= 0) ::close(l.dirfd);
  l.fd = -1;
  l.dirfd = -1;
  l.size = 0;
}

std::uint64_t file_size(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The full file becomes "{name}.1" and a new one takes its name. When that cannot be
// done the lines go to standard output rather than past the cap.
void rotate(Logger& l) {
  const std::string previous = l.name + ".1";
  const bool moved = ::renameat(l.dirfd, l.name.c_str(), l.dirfd, previous.c_str()) == 0 || errno == ENOENT;
  const int fd = moved ? open_log_file(l.dirfd, l.name) : -1;
  if (fd < 0) {
    close_file(l);
    return;
  }
  ::close(l.fd);
  l.fd = fd;
  l.size = file_size(fd);
  const Field fields[] = {Field("previous", previous), Field("cap_bytes", l.cap)};
  std::string line = format_line(unix_micros_now(), Level::Info, "quillmarsh", "log file full; continued in a new one",
                                 fields, 2);
  line.push_back('\n');
  const std::size_t took = write_whole_lines(l.fd, line);
  l.size += took;
  l.written.fetch_add(took, std::memory_order_relaxed);
}

// Writes whole lines (newlines included) in order, rotating between two lines where the
// cap asks, and stops at the first line the file does not take whole: returns how many it
// took. Only what the file took counts toward the cap and the bytes written. The writer
// thread's, or the caller's under the lock on the synchronous path.
std::size_t write_lines(Logger& l, const std::vector<std::string>& lines) {
  std::string chunk;
  std::size_t in_chunk = 0, took = 0;
  auto put = [&] {
    const std::size_t bytes = write_whole_lines(l.fd >= 0 ? l.fd : STDOUT_FILENO, chunk);
    l.written.fetch_add(bytes, std::memory_order_relaxed);
    if (l.dirfd >= 0) l.size += bytes;
    const bool all = bytes == chunk.size();
    took += all ? in_chunk : static_cast<std::size_t>(std::count(chunk.data(), chunk.data() + bytes, '\n'));
    chunk.clear();
    in_chunk = 0;
    return all;
  };
  for (const std::string& line : lines) {
    const std::uint64_t size = l.size + chunk.size();
    if (l.dirfd >= 0 && size > 0 && size + line.size() > l.cap) {
      if (!chunk.empty() && !put()) return took;
      rotate(l);
    }
    chunk += line;
    ++in_chunk;
  }
  if (!chunk.empty()) put();
  return took;
}

std::string dropped_line(std::uint64_t n) {
  std::string line = format_line(unix_micros_now(), Level::Warn, "quillmarsh",
                                 "log: " + std::to_string(n) + " lines were dropped while the log file did not take them",
                                 nullptr, 0);
  line.push_back('\n');
  return line;
}

// How long the writer waits before it tries a file that refused lines again.
constexpr std::chrono::milliseconds kRefusedRetry{200};

// The file refused `refused` lines of the writer's batch (or, `retold`, a count's line
// that told of that many): they, and every line taken in after them, are dropped and
// counted as those a full buffer drops, to be told of in their place once the file takes
// lines again.
void count_refused(Logger& l, std::uint64_t refused, std::uint64_t retold) {
  const std::uint64_t after = l.pending.lines.size();
  l.held -= l.pending.bytes;
  l.done_lines += after;
  l.pending = {};
  if (l.dropped == 0) ++l.taken;  // the count's own line
  l.dropped += refused + after + retold;
  l.dropped_total.fetch_add(refused + after, std::memory_order_relaxed);
}

// The writer thread: takes what the buffer holds and writes it, so that no log call waits
// for the disk. Lines dropped meanwhile are told in one line once the file takes lines
// again, in their place: after the lines before them, before those after.
[[noreturn]] void run_writer(Logger& l) {
  std::unique_lock lock(l.mu);
  l.writer_idle = true;
  for (;;) {
    // A file that refused lines (a full disk) is tried again a while later, not in a loop.
    if (l.refusing) l.wake.wait_for(lock, kRefusedRetry);
    l.wake.wait(lock, [&] { return l.async && (!l.pending.lines.empty() || l.dropped > 0); });
    l.writer_idle = false;
    Pending batch;
    std::uint64_t told = 0;  // when the batch is a count's line: the lines it tells of
    if (!l.pending.lines.empty()) {
      std::swap(batch, l.pending);
    } else {
      told = std::exchange(l.dropped, 0);
      batch.lines.push_back(dropped_line(told));
    }
    // The file below is the writer's alone until it reports the batch done.
    lock.unlock();
    const std::size_t took = write_lines(l, batch.lines);
    lock.lock();
    l.held -= batch.bytes;
    l.done_lines += batch.lines.size();
    l.refusing = took < batch.lines.size();
    if (l.refusing) count_refused(l, told > 0 ? 0 : batch.lines.size() - took, told);
    l.writer_idle = true;
    l.done.notify_all();
  }
}

void start_writer(Logger& l) {
  if (l.writer_started) return;
  l.writer_started = true;
  std::thread writer([&l] { run_writer(l); });
  l.writer_id = writer.get_id();
  writer.detach();
}

// Until the writer has written everything handed to it (a drop count included), or has
// found the file refusing lines: the count it owes then goes to the next writer.
void wait_written(Logger& l, std::unique_lock<std::mutex>& lock) {
  l.done.wait(lock, [&] { return l.done_lines == l.taken || (l.refusing && l.writer_idle); });
}

// One whole line (newline included): into the buffer for the file, else written or
// captured here under the lock. A line that does not fit is dropped and counted, and so
// is every line after it until the writer has caught up.
void submit(Logger& l, std::string line) {
  std::unique_lock lock(l.mu);
  if (l.capture) {
    line.pop_back();
    l.captured.push_back(std::move(line));
    return;
  }
  if (!l.async) {
    write_lines(l, {std::move(line)});
    return;
  }
  if (l.dropped > 0 || (l.held > 0 && l.held + line.size() > l.buffer_cap)) {
    if (l.dropped++ == 0) ++l.taken;  // the count's own line
    l.dropped_total.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  l.held += line.size();
  l.pending.bytes += line.size();
  l.pending.lines.push_back(std::move(line));
  ++l.taken;
  const bool wake = l.writer_idle;
  lock.unlock();
  if (wake) l.wake.notify_one();
}

// Hands over to another writer once the buffer has gone to the current one.
void replace_writer(Logger& l, int fd, int dirfd, std::string name, std::uint64_t cap, std::size_t buffer_bytes) {
  std::unique_lock lock(l.mu);
  wait_written(l, lock);
  close_file(l);
  l.fd = fd;
  l.dirfd = dirfd;
  l.name = std::move(name);
  l.cap = cap;
  l.size = fd >= 0 && dirfd >= 0 ? file_size(fd) : 0;
  l.buffer_cap = buffer_bytes;
  l.async = fd >= 0;
  l.refusing = false;
  if (l.async) {
    start_writer(l);
    l.wake.notify_one();  // a count owed by the writer before goes to the new file
  } else if (l.dropped > 0) {
    write_lines(l, {dropped_line(std::exchange(l.dropped, 0))});
    ++l.done_lines;
  }
}

}  // namespace

std::string format_line(std::uint64_t micros, Level level, std::string_view target, std::string_view message,
                        const Field* fields, std::size_t n_fields) {
  std::time_t secs = static_cast<std::time_t>(micros / 1000000u);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char ts[64];
  std::snprintf(ts, sizeof ts, "%04d-%02d-%02dT%02d:%02d:%02d.%06uZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<unsigned>(micros % 1000000u));
  std::string line;
  line.reserve(64 + target.size() + message.size() + n_fields * 24);
  line += ts;
  line += ' ';
  line += level_text(level);
  line += ' ';
  line += target;
  line += ": ";
  // Messages are the client's own words, but a library's bridged message may quote a
  // peer: bounded as fields are.
  if (message.size() <= kLoggedTextMaxBytes) {
    line += message;
  } else {
    line += logged_text(message);
  }
  for (std::size_t i = 0; i < n_fields; ++i) {
    line += ' ';
    line += fields[i].name;
    line += '=';
    line += fields[i].value;
  }
  return line;
}

void set_filter(Filter filter) {
  auto& l = logger();
  std::lock_guard lock(l.filters_mu);
  l.filters.push_back(std::make_unique<const Filter>(std::move(filter)));
  l.filter.store(l.filters.back().get(), std::memory_order_release);
}

void set_writer_fd(int fd) { replace_writer(logger(), fd, -1, {}, kLogFileCapBytes, kLogBufferBytes); }

void set_log_file(LogFile file) {
  replace_writer(logger(), file.fd, file.dirfd, std::move(file.name), file.cap_bytes, file.buffer_bytes);
}

bool flush(std::chrono::milliseconds bound) {
  auto& l = logger();
  std::unique_lock lock(l.mu);
  // The writer itself (a panic while it writes) cannot wait for itself.
  if (l.writer_started && std::this_thread::get_id() == l.writer_id) return false;
  const std::uint64_t target = l.taken;
  return l.done.wait_for(lock, bound, [&] { return l.done_lines >= target; });
}

int open_log_file(int dirfd, const std::string& name) {
  // O_NONBLOCK so that a FIFO planted under the name cannot hang the open.
  const int fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::uint64_t written_bytes() { return logger().written.load(std::memory_order_relaxed); }

std::uint64_t dropped_lines() { return logger().dropped_total.load(std::memory_order_relaxed); }

void capture_to_memory(bool on) {
  auto& l = logger();
  std::lock_guard lock(l.mu);
  l.capture = on;
  l.captured.clear();
}

std::vector<std::string> captured_lines() {
  auto& l = logger();
  std::lock_guard lock(l.mu);
  return l.captured;
}

bool enabled(Level level, std::string_view target) { return current_filter().enabled(level, target); }

// ---------------------------------------------------------------------------------
// Rate limits.

namespace {

std::uint64_t steady_micros() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

std::atomic<LimitClock> g_limit_clock{nullptr};

std::uint64_t limit_now() {
  const LimitClock c = g_limit_clock.load(std::memory_order_relaxed);
  return c ? c() : steady_micros();
}

constexpr std::uint64_t kNever = UINT64_MAX;

struct Registry {
  std::mutex mu;
  std::vector<RateLimited::State*> all;
  // The earliest end of a window that holds back events: no line sweeps before it.
  std::atomic<std::uint64_t> sweep_due{kNever};
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

void lower_sweep_due(std::uint64_t t) {
  auto& due = registry().sweep_due;
  std::uint64_t cur = due.load(std::memory_order_relaxed);
  while (t < cur && !due.compare_exchange_weak(cur, t, std::memory_order_relaxed)) {
  }
}

}  // namespace

struct RateLimited::State {
  Level level;
  std::string_view target;
  std::string_view message;
  std::uint32_t burst;
  std::uint64_t window_us;
  std::mutex mu;
  std::uint64_t window_end = 0;
  std::uint32_t passed = 0;
  std::uint64_t suppressed = 0;
};

namespace {

void emit_unswept(Level level, std::string_view target, std::string_view message, const Field* fields, std::size_t n) {
  std::string line = format_line(unix_micros_now(), level, target, message, fields, n);
  line.push_back('\n');
  submit(logger(), std::move(line));
}

// Writes the counts of windows that ended with events held back and no later event to
// carry them.
void sweep_repeats() {
  Registry& r = registry();
  const std::uint64_t now = limit_now();
  if (now < r.sweep_due.load(std::memory_order_relaxed)) return;
  std::vector<std::pair<RateLimited::State*, std::uint64_t>> due;
  {
    std::lock_guard lock(r.mu);
    r.sweep_due.store(kNever, std::memory_order_relaxed);
    std::uint64_t next = kNever;
    for (RateLimited::State* s : r.all) {
      std::lock_guard state_lock(s->mu);
      if (s->suppressed == 0) continue;
      if (now < s->window_end) {
        next = std::min(next, s->window_end);
        continue;
      }
      due.emplace_back(s, std::exchange(s->suppressed, 0));
      s->passed = 0;
      s->window_end = 0;
    }
    lower_sweep_due(next);
  }
  for (const auto& [s, n] : due) {
    if (!enabled(s->level, s->target)) continue;
    const Field field("suppressed", n);
    emit_unswept(s->level, s->target, s->message, &field, 1);
  }
}

}  // namespace

static void emit(Level level, std::string_view target, std::string_view message, const Field* fields, std::size_t n);

void set_limit_clock(LimitClock clock) { g_limit_clock.store(clock, std::memory_order_relaxed); }

RateLimited::RateLimited(Level level, std::string_view target, std::string_view message, std::uint32_t burst,
                         std::chrono::seconds window)
    : state_(new State{level, target, message, std::max<std::uint32_t>(burst, 1),
                       static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(window).count())}) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.all.push_back(state_);
}

void RateLimited::operator()(std::initializer_list<Field> fields) { write(fields.begin(), fields.size()); }

void RateLimited::operator()(const std::vector<Field>& fields) { write(fields.data(), fields.size()); }

void RateLimited::write(const Field* fields, std::size_t n) {
  State& s = *state_;
  if (!enabled(s.level, s.target)) return;
  const std::uint64_t now = limit_now();
  std::uint64_t held = 0;
  {
    std::lock_guard lock(s.mu);
    if (now >= s.window_end) {
      held = std::exchange(s.suppressed, 0);
      s.passed = 0;
      s.window_end = now + s.window_us;
    }
    if (s.passed >= s.burst) {
      ++s.suppressed;
      lower_sweep_due(s.window_end);
      return;
    }
    ++s.passed;
  }
  if (held == 0) {
    emit(s.level, s.target, s.message, fields, n);
    return;
  }
  std::vector<Field> with_count(fields, fields + n);
  with_count.emplace_back("suppressed", held);
  emit(s.level, s.target, s.message, with_count.data(), with_count.size());
}

// ---------------------------------------------------------------------------------

static void emit(Level level, std::string_view target, std::string_view message, const Field* fields, std::size_t n) {
  if (!enabled(level, target)) return;
  sweep_repeats();
  emit_unswept(level, target, message, fields, n);
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  emit(level, target, message, fields.begin(), fields.size());
}

void event(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields) {
  emit(level, target, message, fields.data(), fields.size());
}

void panic_event(std::string_view where, std::string_view what) {
  std::string text = "panicked at ";
  text += where;
  text += ":\n";
  text += what;
  error("quillmarsh", "client panic during startup/session runtime", {Field("panic", display(std::move(text)))});
}

}  // namespace qm::log
