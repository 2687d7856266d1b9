// Test helper: the gzip program's verdict on a gzip member, so that members
// the system makes are checked by an independent decoder.
#pragma once

#include <string>

#include "tests/command_output.h"
#include "tests/temp_dir.h"

namespace testing_support {

// Whether "gzip -t" accepts a member and what "gzip -dc" gives back.
struct GunzipResult {
  bool valid = false;
  std::string output;
};

inline GunzipResult Gunzip(const std::string& member) {
  const TempDir dir("fennor_gzip_");
  const std::string path = dir / "member.gz";
  WriteFile(path, member);
  GunzipResult result;
  result.valid = ProgramSucceeds({"gzip", "-t"}, {.input = path});
  result.output = ProgramOutput({"gzip", "-dc"}, {.input = path});
  return result;
}

}  // namespace testing_support
