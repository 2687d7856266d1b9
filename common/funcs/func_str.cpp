// The built-ins of texts: so far the length of a text, binary, list, hash
// or regular expression.
#include "common/funcs/functables.h"

#include "common/base/zendata.h"
#include "common/base/zenregexp.h"
#include "common/funcs/funcframe.h"

namespace {

// length(x): the bytes of a string or a binary, the items of a list, the
// entries of a hash, the bytes of a regexp's pattern; 0 for undef.
bool LengthOfValue(ZenItem& result, ZenItem& args) {
  const ZenItemData* data = FuncArg(args, 0).GetData();
  size_t length = 0;
  switch (data ? data->Type() : ZEN_UNDEF) {
    case ZEN_STRING:
    case ZEN_BINARY: length = data->AsString().GetLength(); break;
    case ZEN_LIST: length = static_cast<size_t>(data->ListCount()); break;
    case ZEN_HASH: length = static_cast<size_t>(data->HashCount()); break;
    case ZEN_REGEXP: length = data->GetRegexp()->GetPattern().GetLength(); break;
    default: break;
  }
  result.SetNumber(static_cast<double>(length), 0);
  return true;
}

}  // namespace

const FuncTableRow kStringFunctions[] = {
    {"length", LengthOfValue, 1, {ZEN_STRING}},
    {"length", LengthOfValue, 1, {ZEN_LIST}},
    {"length", LengthOfValue, 1, {ZEN_BINARY}},
    {"length", LengthOfValue, 1, {ZEN_UNDEF}},
    {"length", LengthOfValue, 1, {ZEN_HASH}},
    {"length", LengthOfValue, 1, {ZEN_REGEXP}},
    {nullptr, nullptr, 0, {}},
};
