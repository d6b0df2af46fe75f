// A line of a process's status file, for tests that bound what a request
// costs the service (VmHWM: its peak resident memory).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace velmorinth_service::testing {

// The kB value of the line `key` ("VmHWM:") of /proc/<pid>/status; 0 when absent.
inline uint64_t status_kib(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stoull(line.substr(key.size()));
  }
  return 0;
}

inline uint64_t peak_resident_mib(pid_t pid) { return status_kib(pid, "VmHWM:") / 1024; }

}  // namespace velmorinth_service::testing
