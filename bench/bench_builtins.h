// The built-ins the expression and loop benchmarks call: substr(string,
// number, number), the text from a position for a count of bytes, a fixed
// row whose calls are timed; mid(...), the same as a variadic row, whose
// calls are not.
#pragma once

#include "common/base/gstr.h"
#include "common/base/zendata.h"
#include "common/page/zenfuncs.h"

inline bool BenchSubstring(ZenItem& result, ZenItem& args) {
  const GStr text = args.GetListItem(0)->GetCStr();
  result.SetString(text.Mid(static_cast<size_t>(args.GetListItem(1)->AsNumber()),
                            static_cast<size_t>(args.GetListItem(2)->AsNumber()))
                       .c_str());
  return true;
}

inline const FuncTableRow kBenchFunctions[] = {
    {"substr", BenchSubstring, 3, {ZEN_STRING, ZEN_NUMBER, ZEN_NUMBER}},
    {"mid", BenchSubstring, -1, {}},
    {nullptr, nullptr, 0, {}},
};
