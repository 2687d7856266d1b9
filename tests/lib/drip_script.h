// A script for tests/fixtures/lineserver.py that drips: a server sending
// one piece at a time with pauses between.
#pragma once

#include <string>

namespace testing_support {

// Sends piece (JSON string text: "\\r\\n" for CR LF), then waits seconds,
// count times.
inline std::string DripScript(const std::string& piece, double seconds, int count) {
  std::string script = "[";
  for (int i = 0; i < count; ++i) {
    script += (i ? ", " : "") + std::string(R"(["send", ")") + piece + R"("], ["stall", )" + std::to_string(seconds) +
              "]";
  }
  return script + "]";
}

}  // namespace testing_support
