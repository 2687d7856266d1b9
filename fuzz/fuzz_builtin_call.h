// Calls a built-in from a fuzz target as a page calls it: through the
// registry, with the arguments in a list. A coded error of the built-ins
// (GFuncExc) gives null; any other exception, or no fitting row, ends the
// run.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "common/base/exceptions.h"
#include "common/base/zendata.h"
#include "common/page/zenfuncs.h"

// The result of the built-in name called with the argument list args, or
// null after a coded error of the built-ins (handled).
inline refptr<ZenItem> FuzzCallBuiltin(const ZenFuncs& funcs, const char* name, ZenItem& args) {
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

// The same with the arguments given one by one.
inline refptr<ZenItem> CallFuzzedBuiltin(const ZenFuncs& funcs, const char* name,
                                         const std::vector<const ZenItem*>& arguments) {
  ZenItem args;
  args.SetList();
  for (const ZenItem* argument : arguments) args.ListAdd(*argument, GStr(), true);
  return FuzzCallBuiltin(funcs, name, args);
}

// A binary argument of the bytes.
inline ZenItem FuzzBinary(const std::string& bytes) {
  return ZenItem(ZenItemData::NewBinary(bytes.data(), static_cast<long>(bytes.size())));
}

// The bytes of a text or binary result; a missing result ends the run.
inline std::string FuzzResultBytes(const refptr<ZenItem>& item) {
  if (!item || !item->GetData()) std::abort();
  return std::string(item->GetData()->AsString().view());
}
