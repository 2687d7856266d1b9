// Memory status and process list from the proc file system.
#include "platform/procinfo.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "platform/unique_dir.h"

namespace platform {
namespace {

// The proc files write "kB" but count units of 1024 bytes.
constexpr uint64_t kKiB = 1024;
// The user address space of a 64-bit process (47 bits).
constexpr uint64_t kUserAddressSpace = uint64_t{1} << 47;

// The "Name: <number> kB" lines of a proc status file, in bytes; false when
// the file cannot be read.
bool ReadKilobyteFields(const std::string& path, std::map<std::string, uint64_t>* fields) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const char* value = line.c_str() + colon + 1;
    char* end = nullptr;
    const unsigned long long number = std::strtoull(value, &end, 10);
    // A value with no leading digits or no unit is skipped, so "Threads: 4" leaves no entry, while
    // "VmRSS: 2048 kB" is stored under VmRSS as 2097152.
    if (end == value || !std::strstr(end, "kB")) continue;
    (*fields)[line.substr(0, colon)] = number * kKiB;
  }
  return true;
}

// An absent field counts as 0, which keeps sums simple; callers that must tell absent from zero
// ask the map's count first.
uint64_t Field(const std::map<std::string, uint64_t>& fields, const char* name) {
  const auto found = fields.find(name);
  return found == fields.end() ? 0 : found->second;
}

// Accepts decimal digits only, so "1234" passes while "self", "-1" and an empty text do not.
bool IsNumber(const char* text) {
  if (!*text) return false;
  for (; *text; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

// The base name of the process's program, empty when it cannot be read
// (another user's process, a kernel thread).
std::string ProgramName(const std::string& process_dir) {
  char target[4096];
  // readlink does not terminate the text, so the string below is built from the returned length.
  const ssize_t length = ::readlink((process_dir + "/exe").c_str(), target, sizeof target - 1);
  if (length <= 0) return std::string();
  std::string path(target, static_cast<size_t>(length));
  // The kernel adds this suffix to the link once the program's file has been removed, as when it
  // is replaced during an upgrade; "/usr/bin/tool (deleted)" still gives "tool".
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
    path.resize(path.size() - deleted.size());
  }
  // Without a slash, rfind gives npos, and adding 1 wraps to 0, so the whole text is kept.
  return path.substr(path.rfind('/') + 1);
}

}  // namespace

bool GlobalMemoryStatus(MemoryStatus* status, const std::string& proc_dir) {
  *status = MemoryStatus();
  std::map<std::string, uint64_t> memory;
  if (!ReadKilobyteFields(proc_dir + "/meminfo", &memory)) return false;
  status->total_phys = Field(memory, "MemTotal");
  // Kernels that do not report MemAvailable get an estimate from free memory, buffers and page
  // cache.
  status->avail_phys = memory.count("MemAvailable")
                           ? Field(memory, "MemAvailable")
                           : Field(memory, "MemFree") + Field(memory, "Buffers") + Field(memory, "Cached");
  // The figures are unsigned: an available amount above the total would make the subtraction below
  // wrap.
  status->avail_phys = std::min(status->avail_phys, status->total_phys);
  // Guards the division when MemTotal is absent. With 8000 bytes in total and 2000 available, 6000
  // * 100 / 8000 gives 75; fractions are dropped.
  if (status->total_phys) {
    status->memory_load = static_cast<uint32_t>((status->total_phys - status->avail_phys) * 100 / status->total_phys);
  }
  status->total_page_file = status->total_phys + Field(memory, "SwapTotal");
  status->avail_page_file = status->avail_phys + Field(memory, "SwapFree");

  std::map<std::string, uint64_t> self;
  // The result is not needed: with no VmSize the process counts as using nothing, and the whole
  // address space is reported as available.
  ReadKilobyteFields(proc_dir + "/self/status", &self);
  status->total_virtual = kUserAddressSpace;
  status->avail_virtual = kUserAddressSpace - std::min(Field(self, "VmSize"), kUserAddressSpace);
  return true;
}

std::vector<ProcessInfo> ListProcesses(size_t max_ids, const std::string& proc_dir) {
  std::vector<long> ids;
  if (const UniqueDir dir{::opendir(proc_dir.c_str())}) {
    while (const dirent* entry = ::readdir(dir.get())) {
      // The limit applies in directory order, before sorting, so the ids kept need not be the
      // lowest. One skipped later is not replaced by another.
      if (ids.size() >= max_ids) break;
      if (IsNumber(entry->d_name)) ids.push_back(std::strtol(entry->d_name, nullptr, 10));
    }
  }
  // Sorting numbers rather than names puts 9 before 10.
  std::sort(ids.begin(), ids.end());

  std::vector<ProcessInfo> processes;
  for (const long id : ids) {
    const std::string process_dir = proc_dir + "/" + std::to_string(id);
    std::map<std::string, uint64_t> fields;
    // A process may end between the listing and this read; it is then left out.
    if (!ReadKilobyteFields(process_dir + "/status", &fields)) continue;
    ProcessInfo info;
    info.id = id;
    info.name = ProgramName(process_dir);
    // Kernel threads have no VmRSS line; the flag tells their zeros from measured ones.
    info.has_memory = fields.count("VmRSS") != 0;
    info.working_set = Field(fields, "VmRSS");
    info.page_file = Field(fields, "RssAnon") + Field(fields, "VmSwap");
    processes.push_back(info);
  }
  return processes;
}

}  // namespace platform
