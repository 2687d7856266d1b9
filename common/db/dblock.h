// GLockHold: a hold of a database object's own lock (a context's or a
// table's) whose time-out is the engine's fatal W002, naming the source file
// and the line that waited.
#pragma once

#include <cstdint>

#include "common/base/gassert.h"
#include "common/base/locks.h"

class GLockHold {
 public:
  // The time-out of the lock waits of contexts and tables.
  static constexpr uint32_t kTimeoutMs = 30000;

  GLockHold(const GSync& sync, const char* source, int line) : hold_(sync, kTimeoutMs) {
    if (!hold_.GetHandle()) ThrowEngineLockTimeout(source, line);
  }
  GLockHold(const GLockHold&) = delete;
  GLockHold& operator=(const GLockHold&) = delete;

  // Lets go before the end of the scope.
  void Release() { hold_.Release(); }

 private:
  GMutex::GLock hold_;
};
