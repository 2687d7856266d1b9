// Fuzzes xml2list with outside text: the input, as a string, goes through
// the built-in via the registry of the general tables, once as written and
// once with its component instances expanded, as a page calls it. A call
// must end with a list of hashes, undef, or a coded error of the XML parser
// or the expansion (H codes); any other exception, a crash, a leak or a read
// or write outside a buffer fails the run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/base/exceptions.h"
#include "common/base/zendata.h"
#include "fuzz/fuzz_engine.h"
#include "fuzz/fuzz_target.h"
#include "tools/zeval_session.h"

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  FuzzEngine();
  static ZEvalHost* host = new ZEvalHost();
  ZEvalSession session;
  ZenFuncs& funcs = *host->ZenFuncPtr();
  const ZenItem text(ZenItemData::NewString(reinterpret_cast<const char*>(data), static_cast<long>(size)));
  for (const bool expand : {false, true}) {
    ZenItem args;
    args.SetList();
    args.ListAdd(text, GStr(), true);
    args.ListAdd(*ZenItem::Bool(expand), GStr(), true);
    ZenItem result;
    try {
      if (!funcs.Call("xml2list", result, args)) std::abort();
    } catch (GFatalExc* e) {
      GExcHolder hold(e);
      e->Handled();
      if (e->GetMessage()->GetCode()[0] != 'H') std::abort();
      continue;
    } catch (...) {
      std::abort();
    }
    if (result.GetData() && result.Type() != ZEN_LIST) std::abort();
  }
  return 0;
}
