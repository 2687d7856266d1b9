// Calls a built-in of a family table directly, without an expression: the
// first row of that name whose count and types accept the arguments, as
// the registry chooses it. For tests that need many calls, values no
// expression writes (deeply nested lists) or threads without a request.
#pragma once

#include <string_view>
#include <vector>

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

}  // namespace testing_support
