// Calls a built-in of the general tables from a fuzz target as a page calls
// it: the arguments in a list, through the registry. A coded error of the
// built-ins (GFuncExc) gives null; any other exception, or no fitting row,
// ends the run.
#pragma once

#include <cstdlib>
#include <vector>

#include "common/base/exceptions.h"
#include "common/base/zendata.h"
#include "common/page/zenfuncs.h"

inline refptr<ZenItem> CallFuzzedBuiltin(const ZenFuncs& funcs, const char* name,
                                         const std::vector<const ZenItem*>& arguments) {
  ZenItem args;
  args.SetList();
  for (const ZenItem* argument : arguments) args.ListAdd(*argument, GStr(), true);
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
