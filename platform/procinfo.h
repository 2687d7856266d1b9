// The memory status of the system and the list of its processes, read from
// the proc file system (in place of the system's memory-status and process
// enumeration calls). The proc directory can be named for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

inline constexpr const char kProcDirectory[] = "/proc";

// The memory figures the diagnostics print, in bytes. The page file is the
// commit limit (memory and swap together); the virtual figures are the
// calling process's user address space (128 TiB) and what it leaves unused.
struct MemoryStatus {
  uint32_t memory_load = 0;  // percent of physical memory in use
  uint64_t total_phys = 0;
  uint64_t avail_phys = 0;
  uint64_t total_page_file = 0;
  uint64_t avail_page_file = 0;
  uint64_t total_virtual = 0;
  uint64_t avail_virtual = 0;
};

// Reads <proc_dir>/meminfo and <proc_dir>/self/status; false (and zeros)
// when meminfo cannot be read.
bool GlobalMemoryStatus(MemoryStatus* status, const std::string& proc_dir = kProcDirectory);

// One process that could be opened for querying.
struct ProcessInfo {
  long id = 0;
  std::string name;          // base name of its program; empty when unreadable
  bool has_memory = false;   // the counters below could be read
  uint64_t working_set = 0;  // resident bytes
  uint64_t page_file = 0;    // private bytes: anonymous resident and swapped
};

// The processes in ascending id order, at most max_ids of the ids found;
// those whose status cannot be read are left out.
std::vector<ProcessInfo> ListProcesses(size_t max_ids, const std::string& proc_dir = kProcDirectory);

}  // namespace platform
