// Test helper: the gzip program's verdict on a gzip member, so that members
// the system makes are checked by an independent decoder.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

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
  result.valid = std::system(("gzip -t < " + path).c_str()) == 0;
  if (FILE* pipe = ::popen(("gzip -dc < " + path + " 2>/dev/null").c_str(), "r")) {
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, n);
    ::pclose(pipe);
  }
  return result;
}

}  // namespace testing_support
