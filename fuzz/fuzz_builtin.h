// Calling a built-in from a fuzz target as a page calls it: through the
// registry, a coded error of the built-ins being one of the answers.
#pragma once

#include <cstdlib>

#include "common/base/exceptions.h"
#include "common/base/zendata.h"
#include "common/page/zenfuncs.h"

// The result of the built-in name called with args, or null after a coded
// error of the built-ins (handled). No fitting row, or any other exception,
// ends the run.
inline refptr<ZenItem> FuzzCallBuiltin(ZenFuncs& funcs, const char* name, ZenItem& args) {
  refptr<ZenItem> result = new ZenItem;
  try {
    if (!funcs.Call(name, *result, args)) std::abort();
  } catch (GFuncExc* e) {
    GExcHolder hold(e);
    e->Handled();
    return nullptr;
  } catch (...) {
    std::abort();
  }
  return result;
}
