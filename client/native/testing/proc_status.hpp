#pragma once
// A process's memory figures from /proc/PID/status, in KiB: "VmRSS:" (resident now),
// "VmHWM:" (the most it was ever resident), ... -1 when the process or the field is gone.

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace qm::native::test {

inline long proc_status_kib(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  return -1;
}

}  // namespace qm::native::test
