// One draw of the random built-in below n, called directly (-1 when it
// gives undef), for tests that draw many times or on threads of their own.
#pragma once

#include "common/funcs/functables.h"
#include "tests/funcs/call_builtin.h"

namespace testing_support {

inline double DrawRandom(double n) {
  const refptr<ZenItem> result = CallBuiltin(kNumberFunctions, "random", {ZenItem::Number(n)});
  return result->Type() == ZEN_NUMBER ? result->AsDouble() : -1;
}

}  // namespace testing_support
