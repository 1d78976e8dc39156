#pragma once
// What /proc says of a process: its memory figures, its state, and this process's threads.

#include <sys/types.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace qm::native::test {

// A process's memory figures from /proc/PID/status, in KiB: "VmRSS:" (resident now),
// "VmHWM:" (the most it was ever resident), ... -1 when the process or the field is gone.
inline long proc_status_kib(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  return -1;
}

// The state letter of /proc/PID/stat: 'R', 'S', 'D', ... 'Z' once the process has ended,
// or its main thread has while another thread is still held in the kernel (a write to a
// disk that hangs); '?' when there is none.
inline char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

// The threads this process has now; a thread that ended is gone from it only once it has
// run its thread-local clean-up.
inline std::size_t live_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace qm::native::test
