#pragma once
// Running the external tools of the platform layer: always by absolute path, with an
// argument list, never through a shell; standard input from /dev/null.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::native {

// The tool's absolute path from the absolute directories of PATH ("{dir}/{tool}", then
// "{dir}/{tool}.exe", each a regular file, links followed). Empty and relative entries
// are skipped, so a tool in the current folder is never picked up.
std::optional<std::filesystem::path> resolve_on_path(std::string_view tool);
bool find_on_path(std::string_view tool);

struct CaptureResult {
  int exit_code = -1;     // the exit status when the tool exited
  int signal = 0;         // the signal that ended it, else 0
  std::string out;
  std::string err;
  bool success() const { return signal == 0 && exit_code == 0; }
};

// Runs the program (argv[0] an absolute path) to its end, capturing both outputs, each
// kept to its first `max_output` bytes. The error is the system's text when it cannot start.
struct CaptureOutcome {
  std::optional<CaptureResult> result;
  std::string spawn_error;
};
CaptureOutcome run_capture(const std::vector<std::string>& argv, std::size_t max_output = 1 << 20);

// Starts the program in a session of its own with every standard stream on /dev/null and
// returns at once; the child is reaped in the background. Empty on success, else the
// system's error text.
std::optional<std::string> spawn_detached(const std::vector<std::string>& argv);

// "exit code: N" (hexadecimal with 0x when the high bit is set), or "signal: N".
std::string format_exit_status(const CaptureResult& r);

}  // namespace qm::native
