// Whether the process runs under valgrind. Its memory checker cannot judge
// machine code made at run time (a regular expression's JIT code reads
// whole words past a subject's end on purpose), so such code is not made
// there and the interpreter runs instead.
#pragma once

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

namespace platform {

inline bool RunsUnderValgrind() {
#ifdef RUNNING_ON_VALGRIND
  return RUNNING_ON_VALGRIND != 0;
#else
  return false;
#endif
}

}  // namespace platform
