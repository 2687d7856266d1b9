// Calls a built-in of a family table directly, without an expression: the
// first row of that name whose count and types accept the arguments, as
// the registry chooses it. For tests that need many calls, values no
// expression writes (deeply nested lists) or threads without a request.
// Also: a call through a registry that catches the coded error it raises.
#pragma once

#include <string_view>
#include <vector>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/refptr.h"
#include "common/base/zendata.h"
#include "common/page/zenfuncs.h"

namespace testing_support {

// The result of the call; a call that no row accepts, or whose function
// answers false, leaves an item without payload and sets *matched false.
inline refptr<ZenItem> CallBuiltin(const FuncTableRow* table, std::string_view name,
                                   const std::vector<refptr<ZenItem>>& arguments, bool* matched = nullptr) {
  ZenItem args;
  args.SetList();
  for (const refptr<ZenItem>& argument : arguments) args.ListAdd(*argument, argument->GetName(), true);
  refptr<ZenItem> result = new ZenItem();
  const int count = static_cast<int>(arguments.size());
  for (const FuncTableRow* row = table; row->name; ++row) {
    if (name != row->name || (row->count >= 0 && row->count != count)) continue;
    bool accepted = true;
    for (int i = 0; row->count >= 0 && i < count; ++i) {
      accepted = accepted && (row->types[i] == -1 || row->types[i] == arguments[static_cast<size_t>(i)]->Type());
    }
    if (!accepted) continue;
    const bool answered = row->function(*result, args);
    if (matched) *matched = answered;
    return result;
  }
  if (matched) *matched = false;
  return result;
}

// Calls name through the registry with the arguments into result, as a
// page calls it: the coded error the call raised (handled), or null when it
// gave a value.
inline refptr<GErrMsg> CallCatchingError(const ZenFuncs& registry, const char* name,
                                         const std::vector<refptr<ZenItem>>& arguments, ZenItem& result) {
  ZenItem args(ZenItemData::NewList());
  for (const refptr<ZenItem>& argument : arguments) args.ListAdd(*argument, GStr(), true);
  try {
    registry.Call(name, result, args);
  } catch (GFatalExc* failure) {
    GExcHolder hold(failure);
    failure->Handled();
    return failure->GetMessage();
  }
  return nullptr;
}

}  // namespace testing_support
