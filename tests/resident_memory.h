// Test helper: the test process's resident memory, read from its status in
// the proc file system, for tests that bound how much memory work holds.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace testing_support {

// A field of /proc/self/status in bytes: "VmRSS" the resident memory now,
// "VmHWM" its peak since the last ResetPeakResident; 0 when absent.
inline uint64_t ResidentBytes(const char* field = "VmRSS") {
  std::ifstream status("/proc/self/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(prefix, 0) == 0) return std::stoull(line.substr(prefix.size())) * 1024;
  }
  return 0;
}

// Starts the peak ("VmHWM") afresh from the resident memory now.
inline void ResetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace testing_support
