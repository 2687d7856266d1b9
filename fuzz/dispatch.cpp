// The program every fuzz target links into: libFuzzer calls its one entry,
// which hands each input to the target the program was started as (the
// name of the link it was started through, or FENNOR_FUZZ_TARGET).
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "fuzz/fuzz_target.h"

namespace fuzz {
namespace {

// The targets by name, filled while the program starts.
std::map<std::string, TargetEntry>& Targets() {
  static std::map<std::string, TargetEntry> targets;
  return targets;
}

// The name of a file's path without its folders and its extension.
std::string Stem(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

TargetEntry g_chosen = nullptr;

}  // namespace

bool RegisterTarget(const char* source, TargetEntry entry) {
  Targets()[Stem(source)] = entry;
  return true;
}

}  // namespace fuzz

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const char* chosen = std::getenv("FENNOR_FUZZ_TARGET");
  const std::string name = chosen && *chosen ? chosen : fuzz::Stem(*argc > 0 ? (*argv)[0] : "");
  const auto found = fuzz::Targets().find(name);
  if (found == fuzz::Targets().end()) {
    std::fprintf(stderr,
                 "No fuzz target is named '%s'; start the program through a "
                 "target's name:\n",
                 name.c_str());
    for (const auto& [target, entry] : fuzz::Targets()) std::fprintf(stderr, "  %s\n", target.c_str());
    std::exit(2);
  }
  fuzz::g_chosen = found->second;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz::g_chosen(data, size); }
