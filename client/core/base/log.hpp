#pragma once
// Structured logging: events with a level, a target, a lower-case message and ordered
// named fields, written one line each:
//   2026-12-17T00:58:39.123456Z  INFO quillmarsh: message name=value other="text"
// A directive filter (read from SPDLOG_LEVEL, strict) decides what is written; deciding
// never waits for a line being written.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qm::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// A level filter adds "off" above every level.
enum class LevelFilter : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// Debug notation of a string: double quotes, with \" \\ \n \r \t \0 and other control
// characters escaped as \u{..}.
std::string debug_quote(std::string_view s);

// Wrapper for values written as they are (no quotes).
struct Display {
  std::string text;
};
inline Display display(std::string text) { return Display{std::move(text)}; }

// One named field with its rendered value. Strings render in debug notation, numbers
// and booleans plainly, Display values as given. A text or Display value longer than
// kLoggedTextMaxBytes keeps its first part and its length (logged_text): a peer's text of
// any size costs the log a few KiB.
struct Field {
  std::string_view name;
  std::string value;

  Field(std::string_view n, std::string_view s) : name(n), value(quoted(s)) {}
  Field(std::string_view n, const std::string& s) : name(n), value(quoted(s)) {}
  Field(std::string_view n, const char* s) : name(n), value(quoted(s)) {}
  Field(std::string_view n, Display d) : name(n), value(bounded(std::move(d.text))) {}
  Field(std::string_view n, bool b) : name(n), value(b ? "true" : "false") {}
  template <typename T, typename = std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>>>
  Field(std::string_view n, T v) : name(n), value(render_number(v)) {}

 private:
  template <typename T>
  static std::string render_number(T v) {
    if constexpr (std::is_floating_point_v<T>) {
      return render_double(static_cast<double>(v));
    } else {
      return std::to_string(v);
    }
  }
  static std::string render_double(double v);
  static std::string quoted(std::string_view s);
  static std::string bounded(std::string s);
};

// A parsed filter: an optional default level plus target-prefix directives. The most
// specific (longest) matching target wins; with no match the default applies.
class Filter {
 public:
  // Parses comma-separated directives: "level", "target" or "target=level". Any
  // invalid directive makes the whole text invalid (nullopt).
  static std::optional<Filter> parse(std::string_view directives);
  // The client's built-in filter: info, with the GUI libraries' own targets at warn.
  static Filter builtin();
  static std::string_view builtin_text();

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    LevelFilter level;
  };
  std::optional<LevelFilter> default_;
  std::vector<Directive> directives_;  // longest target first
};

// Where lines go. The file is opened O_APPEND|O_NOFOLLOW; without it, standard output.
void set_filter(Filter filter);
// Sets the writer to an already-open file descriptor (owned by the logger from now on)
// or, with -1, to standard output. No size cap applies. Lines still buffered for the
// writer before go to it first: the call waits until they are written.
void set_writer_fd(int fd);

// A start's log file and its bound. Once a line would take the file past `cap_bytes`, the
// file is renamed to `name` + ".1" (replacing the one before) and a new file is started
// under `name`, so one start never keeps more than two caps of log on disk, whatever a
// peer makes the client log.
//
// No log call waits for the file: lines go into a buffer of `buffer_bytes` (the line
// being written included), which a writer thread of the logger's own empties, whole lines
// in the order they came. When a line does not fit (the disk stopped taking data), it and
// every line after it are dropped and counted until the writer has caught up; then one
// line says how many ("log: {n} lines were dropped while the log file did not take
// them"), in their place. A line the file refuses (a full disk) is never left in it in
// part: it and every line after it are dropped and counted the same way, and the writer
// tries the file again every little while until it takes the count. The cap counts only
// what the file took. Standard output and the capture are written by the caller.
inline constexpr std::uint64_t kLogFileCapBytes = 4u << 20;
inline constexpr std::size_t kLogBufferBytes = 256u << 10;
struct LogFile {
  int fd = -1;     // open for appending; owned by the logger from now on
  int dirfd = -1;  // the folder holding it; owned by the logger from now on
  std::string name;
  std::uint64_t cap_bytes = kLogFileCapBytes;
  std::size_t buffer_bytes = kLogBufferBytes;
};
// Like set_writer_fd, with the file's bound.
void set_log_file(LogFile file);
// Opens `name` in the folder for appending, creating it with mode 0600. Never through a
// symbolic link, and nothing but a regular file (a FIFO planted there cannot hang the
// caller). -1 on failure.
int open_log_file(int dirfd, const std::string& name);
// Waits up to `bound` until the lines logged before the call are in the file (at exit, so
// the last lines are not lost, while a hung disk holds the exit up no longer than that).
// False when some were not written yet.
bool flush(std::chrono::milliseconds bound);
// What the process's ways out (the window closed, a panic, the display gone) give it.
inline constexpr std::chrono::milliseconds kExitFlushBound{500};
// Bytes written (to the file or standard output) since the process started; lines still
// in the buffer count once written.
std::uint64_t written_bytes();
// Lines dropped for want of room in the buffer, or refused by the file, since the process
// started.
std::uint64_t dropped_lines();
// Captures lines in memory instead (tests). Returns everything captured so far.
void capture_to_memory(bool on);
std::vector<std::string> captured_lines();

bool enabled(Level level, std::string_view target);
void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void event(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields);

inline void trace(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) { event(Level::Trace, target, msg, f); }
inline void debug(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) { event(Level::Debug, target, msg, f); }
inline void info(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) { event(Level::Info, target, msg, f); }
inline void warn(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) { event(Level::Warn, target, msg, f); }
inline void error(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) { event(Level::Error, target, msg, f); }

// An event a peer can repeat at will (a chat message received, a frame dropped, a payload
// refused): at most `burst` lines of it per `window` reach the log. The events held back
// are counted; the count rides as field `suppressed` on the event's next line, or, when
// none comes, on a line of its own ("{message} suppressed=N") written before the next log
// line of any kind once the window is over. Meant for static storage, one per call site:
//   static log::RateLimited received(log::Level::Info, "quillmarsh", "received chat message");
//   received({{"len", n}});
class RateLimited {
 public:
  RateLimited(Level level, std::string_view target, std::string_view message, std::uint32_t burst = 10,
              std::chrono::seconds window = std::chrono::seconds(10));
  void operator()(std::initializer_list<Field> fields = {});
  void operator()(const std::vector<Field>& fields);

  struct State;

 private:
  void write(const Field* fields, std::size_t n);
  State* state_;  // registered for the process's life: detached threads may log until exit
};

// The clock rate limits count in, in microseconds: the steady clock unless a test or a
// benchmark sets another (nullptr gives the steady clock back).
using LimitClock = std::uint64_t (*)();
void set_limit_clock(LimitClock clock);

// The panic event: an exception that escaped a thread or task.
//   error quillmarsh: client panic during startup/session runtime panic=...
// `where` names the place ("file:line:col" or a task name); `what` is the message.
void panic_event(std::string_view where, std::string_view what);

// Formats one line as it would be written (without the trailing newline); exposed for tests.
std::string format_line(std::uint64_t unix_micros, Level level, std::string_view target, std::string_view message,
                        const Field* fields, std::size_t n_fields);

}  // namespace qm::log
