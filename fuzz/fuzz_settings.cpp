// Fuzzes the engine settings' value texts (quota, run-as, mounts and the
// paths) through GSettings, reading a registry file kept on a memory file
// system (/dev/shm). The input is split at NUL bytes into the values; each
// is written as a string value in hex, so any byte can reach the reader.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/sysutil.h"
#include "common/host/settings.h"
#include "fuzz/fuzz_engine.h"
#include "fuzz/fuzz_target.h"

namespace {

constexpr const char* kValueNames[] = {"RFS Quota",   "Run As",      "Mounts",    "Source Directory",
                                       "DataFile",    "Log Directory", "Request Log", "Error Log"};

// The folder of this process on the memory file system, removed at exit.
const std::string& RegistryDir() {
  static const std::string dir = "/dev/shm/fennor_fuzz_settings_" + std::to_string(::getpid());
  return dir;
}

// The registry file in that folder.
const std::string& RegistryPath() {
  static const std::string path = [] {
    std::filesystem::create_directories(RegistryDir());
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(RegistryDir(), ignored);
    });
    const std::string file = RegistryDir() + "/registry.reg";
    ::setenv("FENNOR_REGISTRY", file.c_str(), 1);
    // Shares are answered at once instead of by the system.
    TimedWorkerCalls calls;
    calls.connect_share = [](const std::string&, const std::string&, const std::string&) { return 0u; };
    SetTimedWorkerCallsForTest(calls);
    return file;
  }();
  return path;
}

// A string value line in hex(1) form: the bytes as UTF-16LE units, then NUL.
std::string HexValue(const char* name, std::string_view text) {
  std::string line = std::string("\"") + name + "\"=hex(1):";
  char pair[8];
  for (unsigned char byte : text) {
    std::snprintf(pair, sizeof pair, "%02x,00,", byte);
    line += pair;
  }
  return line + "00,00\n";
}

// Replaces the registry file (a new file renamed over the old, so the
// registry sees a new version every time).
void WriteRegistry(const std::vector<std::string_view>& values) {
  std::string text = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Morvance\\fuzz]\n";
  for (size_t i = 0; i < values.size() && i < std::size(kValueNames); ++i) text += HexValue(kValueNames[i], values[i]);
  const std::string temporary = RegistryPath() + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::filesystem::rename(temporary, RegistryPath());
}

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  FuzzEngine();
  std::vector<std::string_view> values;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    values.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  WriteRegistry(values);
  try {
    const GSettings settings("fuzz", false, false);
    // What the rules promise whatever the texts hold.
    const GSettings::Account account = GSettings::SplitRunAs(settings.GetRunAs());
    if (account.domain.Find('\\') >= 0 || account.domain.Find(':') >= 0 || account.user.Find(':') >= 0) std::abort();
    const GStr& log = settings.GetRequestLog();
    if (!log.IsEmpty() && log != settings.GetRequestLogPattern() &&
        log != settings.GetLogDir() + "/" + settings.GetRequestLogPattern()) {
      std::abort();
    }
    if (settings.GetRFSQuotaText().IsEmpty() && settings.GetRFSQuota() != 0) std::abort();
  } catch (GFatalExc*) {
    // An unchecked load without a logon raises nothing.
    std::abort();
  }
  return 0;
}
