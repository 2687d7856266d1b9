// Fuzzes the analysis of SQL texts for the tables they read, write and
// alter: statements carry request input in their literals, and every
// statement the engine runs is analysed.
#include <cstddef>
#include <cstdint>

#include "common/base/exceptions.h"
#include "common/host/thread.h"
#include "fuzz/fuzz_engine.h"
#include "fuzz/fuzz_target.h"

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  FuzzEngine();
  GThread* thread = GThread::Current(true);
  try {
    thread->AnalyzeSQLStatement(GStr(reinterpret_cast<const char*>(data), size));
  } catch (GFatalExc* e) {
    // A text beyond the pattern search limits raises S050.
    GExcHolder hold(e);
    e->Handled();
  }
  return 0;
}
