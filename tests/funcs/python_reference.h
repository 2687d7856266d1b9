// What the tests that check a reader against Python's share: the texts go
// to a reference script in one file, separated by NUL bytes, and the script
// writes one line per text; byte texts are compared as hexadecimal.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/command_output.h"
#include "tests/temp_dir.h"

namespace testing_support {

// The lower-case hexadecimal digits of the bytes.
inline std::string HexOfBytes(std::string_view bytes) {
  std::string hex;
  char pair[3];
  for (char c : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
    hex += pair;
  }
  return hex;
}

// The complete lines a shell command writes.
inline std::vector<std::string> CommandLines(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::vector<std::string> lines;
  if (!pipe) return lines;
  std::string line;
  for (int c; (c = std::fgetc(pipe.get())) != EOF;) {
    if (c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    lines.push_back(line);
    line.clear();
  }
  return lines;
}

// The lines the script (a path below tests/funcs/) writes for the texts;
// fewer lines than texts when it fails.
inline std::vector<std::string> PythonReferenceLines(const char* script, const std::vector<std::string>& texts) {
  const TempDir temp;
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) joined += (i ? std::string(1, '\0') : "") + texts[i];
  WriteFile(temp.path() + "/texts", joined);
  return CommandLines("/usr/bin/python3 " + ShellWord(std::string(FENNOR_SOURCE_DIR "/tests/funcs/") + script) + " " +
                      ShellWord(temp.path() + "/texts"));
}

}  // namespace testing_support
