/*
 * Picks a folder from the environment, opens a log file there named after the start second, and
 * thins out the logs of earlier starts. setup_startup_logging drives this: the folder choice feeds
 * the open, and the opened folder descriptor serves the pruning before the logger gets it. The
 * path is recorded in a process-wide slot, which emit_startup_event reads, so set-up has to run
 * before that event for the path to show.
 */
#include "client/native/app/startup_log.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string_view>
#include <vector>

#include "client/core/base/env.hpp"
#include "client/core/base/log.hpp"
#include "client/core/base/time.hpp"
#include "client/native/app/version.hpp"

namespace qm::native {

namespace {

std::optional<std::string>& path_slot() {
  static std::optional<std::string> path;
  return path;
}

// Unset, empty and relative values all fail, so the choice falls through to the next variable.
bool usable_base(const std::optional<std::string>& v) { return v && !v->empty() && (*v)[0] == '/'; }

// mkdir -p with mode 0700 for every folder it creates; errors are left to the open.
void create_dirs(const std::string& dir) {
  if (dir.empty()) return;
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips the leading slash: "/a/b" gives "/a", then "/a/b" once find
    // returns npos.
    std::size_t next = dir.find('/', pos + 1);
    partial = dir.substr(0, next);
    pos = next;
    if (partial.empty() || partial == "/") continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

const char* arch_name() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

std::string os_name() {
  struct utsname u {};
  if (::uname(&u) != 0) return "linux";
  std::string name = ascii_lower(u.sysname);
  return name.empty() ? std::string("linux") : name;
}

}  // namespace

LogDirEnv read_log_dir_env() {
  LogDirEnv e;
  e.log_dir = env_var("QUILLMARSH_CLIENT_LOG_DIR");
  e.xdg_state_home = env_var("XDG_STATE_HOME");
  e.home = env_var("HOME");
  e.tmpdir = env_var("TMPDIR");
  return e;
}

LogDirChoice choose_log_dir(const LogDirEnv& env) {
  // Taken even when empty or relative, and without the ownership check, since shared_temp is
  // false.
  if (env.log_dir) return {*env.log_dir, false};
  // Relative XDG base folders are invalid and ignored, as the XDG rules say.
  if (usable_base(env.xdg_state_home)) return {join_path(*env.xdg_state_home, "Quillmarsh/logs"), false};
  if (usable_base(env.home)) return {join_path(*env.home, ".local/state/Quillmarsh/logs"), false};
  std::string tmp = usable_base(env.tmpdir) ? *env.tmpdir : std::string("/tmp");
  return {join_path(tmp, "Quillmarsh/logs"), true};
}

std::string startup_log_file_name(std::uint64_t unix_secs) {
  return "quillmarsh-client-startup-" + std::to_string(unix_secs) + ".log";
}

std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::optional<OpenedLog> open_startup_log(const LogDirChoice& choice, std::uint64_t unix_secs) {
  create_dirs(choice.dir);
  // An empty folder is opened as ".", while the reported path below stays the bare file name.
  const std::string dir = choice.dir.empty() ? std::string(".") : choice.dir;
  int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return std::nullopt;
  if (choice.shared_temp) {
    struct stat st {};
    // Checks the descriptor already open, so the answer holds for the very folder the log is
    // created in. Mode 0755 passes; 0775 is refused for its group write bit.
    if (::fstat(dirfd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      ::close(dirfd);
      return std::nullopt;
    }
  }
  std::string name = startup_log_file_name(unix_secs);
  const int fd = log::open_log_file(dirfd, name);
  if (fd < 0) {
    ::close(dirfd);
    return std::nullopt;
  }
  // The caller now owns both descriptors. Braced initialisers run left to right, so join_path
  // reads name before it is moved from.
  return OpenedLog{fd, dirfd, join_path(choice.dir, name), std::move(name)};
}

namespace {

// The seconds of "quillmarsh-client-startup-{secs}.log" or of its ".1": decimal digits
// without a leading zero (but "0"), as the client writes them.
std::optional<std::uint64_t> start_log_secs(std::string_view name) {
  constexpr std::string_view kPrefix = "quillmarsh-client-startup-";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  // Dropped first, so that a rotated "….log.1" yields the same seconds as its "….log".
  if (name.ends_with(".1")) name.remove_suffix(2);
  if (!name.ends_with(".log")) return std::nullopt;
  name.remove_suffix(4);
  // The largest 64-bit value has 20 digits.
  if (name.empty() || name.size() > 20 || (name.size() > 1 && name[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps: after 1844674407370955161 a final 5 still fits,
    // a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::size_t prune_start_logs(int dirfd, std::uint64_t current_secs, std::size_t keep) {
  // closedir closes the descriptor given to fdopendir, so a duplicate is listed and the caller's
  // dirfd stays open for fstatat, unlinkat and the logger.
  const int listing = ::dup(dirfd);
  if (listing < 0) return 0;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return 0;
  }
  ::rewinddir(dir);
  std::vector<std::pair<std::uint64_t, std::string>> files;
  while (const dirent* e = ::readdir(dir)) {
    const auto secs = start_log_secs(e->d_name);
    if (!secs) continue;
    struct stat st {};
    if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    files.emplace_back(*secs, e->d_name);
  }
  ::closedir(dir);

  // A set, so a start's log and its ".1" count as one start.
  std::set<std::uint64_t> starts;
  for (const auto& f : files) {
    if (f.first != current_secs) starts.insert(f.first);
  }
  std::set<std::uint64_t> kept{current_secs};
  // Walks from the newest down. With keep 3, current 500 and starts 100 to 400 in hundreds, 400
  // and 300 join 500, and the files of 200 and 100 go. A keep of 0 acts as 1.
  for (auto it = starts.rbegin(); it != starts.rend() && kept.size() < std::max<std::size_t>(keep, 1); ++it) {
    kept.insert(*it);
  }
  std::size_t removed = 0;
  for (const auto& [secs, name] : files) {
    if (!kept.contains(secs) && ::unlinkat(dirfd, name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

const std::optional<std::string>& startup_log_path() { return path_slot(); }

void set_startup_log_path(std::string path) {
  // The first path wins; later calls change nothing.
  if (!path_slot()) path_slot() = std::move(path);
}

std::string log_path_debug(const std::optional<std::string>& path) {
  if (!path) return "None";
  return "Some(" + log::debug_quote(*path) + ")";
}

void install_log_filter() {
  std::optional<log::Filter> filter;
  if (auto directives = env_var("SPDLOG_LEVEL")) filter = log::Filter::parse(*directives);
  log::set_filter(filter ? std::move(*filter) : log::Filter::builtin());
}

void setup_startup_logging() {
  LogDirChoice dir = choose_log_dir(read_log_dir_env());
  const std::uint64_t secs = unix_secs_now();
  if (auto opened = open_startup_log(dir, secs)) {
    prune_start_logs(opened->dirfd, secs);
    log::set_log_file({opened->fd, opened->dirfd, opened->name});
    // Reached only when the file opened; otherwise the slot stays empty and the start-up event
    // shows "None".
    set_startup_log_path(opened->path);
  } else {
    log::set_writer_fd(-1);
  }
  install_log_filter();
}

void emit_startup_event() {
  log::info("quillmarsh", "Quillmarsh client startup diagnostics enabled",
            {{"version", kClientVersion},
             {"target_os", os_name()},
             {"target_arch", arch_name()},
             {"log_path", log::display(log_path_debug(startup_log_path()))}});
}

}  // namespace qm::native
