// A fuzz target's entry. All targets link into one program, and each
// target's name (its source file's, "fuzz_csv_decode") is a link to that
// program: started under a name, the program fuzzes that target. One
// program links once instead of once per target.
//
//   FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) { ...; return 0; }
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

using TargetEntry = int (*)(const uint8_t* data, size_t size);

// Records the entry of the target whose source file is source (its path);
// returns true.
bool RegisterTarget(const char* source, TargetEntry entry);

}  // namespace fuzz

#define FENNOR_FUZZ_TARGET(...)                                                                             \
  static int FuzzOneInput(__VA_ARGS__);                                                                     \
  [[maybe_unused]] static const bool fuzz_target_registered = fuzz::RegisterTarget(__FILE__, FuzzOneInput); \
  static int FuzzOneInput(__VA_ARGS__)
