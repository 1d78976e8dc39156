#pragma once
// Process start-up logging: the log folder and file, the filter, the start-up event and
// the process-wide `startup_log_path` (which the broker's diagnostic report sends).

#include <cstdint>
#include <optional>
#include <string>

namespace qm::native {

// The environment that decides the log folder (each value already checked as UTF-8).
struct LogDirEnv {
  std::optional<std::string> log_dir;         // QUILLMARSH_CLIENT_LOG_DIR
  std::optional<std::string> xdg_state_home;  // XDG_STATE_HOME
  std::optional<std::string> home;            // HOME
  std::optional<std::string> tmpdir;          // TMPDIR
};

LogDirEnv read_log_dir_env();

struct LogDirChoice {
  std::string dir;
  // The shared temporary folder: the folder must turn out to be ours alone.
  bool shared_temp = false;
};

// QUILLMARSH_CLIENT_LOG_DIR unchanged (an empty value counts: the working directory);
// else $XDG_STATE_HOME/Quillmarsh/logs, ~/.local/state/Quillmarsh/logs by default; else
// the temporary folder's Quillmarsh/logs.
LogDirChoice choose_log_dir(const LogDirEnv& env);

// "quillmarsh-client-startup-{secs}.log"
std::string startup_log_file_name(std::uint64_t unix_secs);

// `dir` joined with `name`; an empty dir leaves the name alone.
std::string join_path(const std::string& dir, const std::string& name);

struct OpenedLog {
  int fd = -1;
  int dirfd = -1;  // the folder, for rotating the file and pruning old ones
  std::string path;
  std::string name;
};

// Creates the folder (missing parts with mode 0700; failures ignored) and opens the file
// for appending, creating it with mode 0600. Never follows a symbolic link at the file,
// refuses anything but a regular file and, in the shared temporary folder, a folder
// that is not ours alone. Nothing on failure: the caller logs to standard output.
std::optional<OpenedLog> open_startup_log(const LogDirChoice& dir, std::uint64_t unix_secs);

// The starts whose logs are kept: this one and the newest before it.
inline constexpr std::size_t kKeptStartLogs = 10;

// Removes the logs of all but the newest `keep` starts (the start of `current_secs`
// always stays): only this client's own files, by their exact names
// ("quillmarsh-client-startup-{secs}.log" and its ".1"), regular files of this user, in
// the folder itself; a link is never followed or removed. Returns how many files went.
std::size_t prune_start_logs(int dirfd, std::uint64_t current_secs, std::size_t keep = kKeptStartLogs);

// Set once, before any other thread runs; read-only afterwards.
const std::optional<std::string>& startup_log_path();
void set_startup_log_path(std::string path);

// "None", or "Some(" + the quoted path + ")".
std::string log_path_debug(const std::optional<std::string>& path);

// The filter from SPDLOG_LEVEL when it parses, else the built-in one.
void install_log_filter();

// The three first steps of `main`: folder, file (or standard output), filter.
void setup_startup_logging();

// info quillmarsh: Quillmarsh client startup diagnostics enabled version=.. target_os=..
void emit_startup_event();

}  // namespace qm::native
