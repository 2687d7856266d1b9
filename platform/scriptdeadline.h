// The deadline of the script code running on the calling thread: a run of
// script code with a time limit (a script block, a stylesheet function) and
// a stylesheet transform with one hold a ScriptDeadline while they run, so
// that a host object the code calls (the Request object's Sleep) can keep
// its waits within the time the code has left.
#pragma once

#include <chrono>
#include <optional>

namespace platform {

// One running piece of code with a deadline, innermost last on its thread.
// Made and destroyed in the order of the calls (a stack object).
class ScriptDeadline {
 public:
  explicit ScriptDeadline(std::chrono::steady_clock::time_point at);
  ScriptDeadline(const ScriptDeadline&) = delete;
  ScriptDeadline& operator=(const ScriptDeadline&) = delete;
  ~ScriptDeadline();

  // The time left before the earliest deadline of the code running on the
  // calling thread (never below 0); none when no such code runs.
  static std::optional<std::chrono::milliseconds> TimeLeft();

 private:
  // The earlier of this deadline and the enclosing one.
  std::chrono::steady_clock::time_point at_;
  ScriptDeadline* outer_;
};

}  // namespace platform
