// Command lines a test runs through the shell: a path quoted as one word,
// and the output of a command (its own command, with fixed arguments).
#pragma once

#include <cstdio>
#include <string>

namespace testing_support {

// text as one word of a shell command line, whatever it holds (a clone's
// folder may have a blank in its name): single-quoted, each quote closed,
// escaped and opened again.
inline std::string ShellWord(const std::string& text) {
  std::string word = "'";
  for (const char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

// What the command wrote to its standard output, empty when it could not
// start.
inline std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[65536];
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
  ::pclose(pipe);
  return out;
}

}  // namespace testing_support
