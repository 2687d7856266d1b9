// The built-in that calls a page procedure whose name is known only at run
// time: it builds the call tag a page would hold for the call, gives it
// the named values of a list as its arguments and runs it in place.
#include "common/base/gstr.h"
#include "common/base/zendata.h"
#include "common/funcs/funcframe.h"
#include "common/funcs/functables.h"
#include "common/page/pagepart.h"
#include "common/page/pagerequest.h"
#include "common/page/pagethread.h"
#include "common/page/scope.h"
#include "common/page/zproc.h"

namespace {

// callproc(name, args) and callproc(name, file, args): false, with nothing
// run, when the thread runs no page part. The call tag lives on this
// frame, a child of the running part (so that a file resolves against the
// running page), and is gone when the call ends, however it ends. An item
// named "uid" is no argument; every value is passed as it is, never
// expanded.
bool FuncCallProc(ZenItem& result, ZenItem& args) {
  result.SetBool(false);
  const GPageThreadLink* thread = GPageThreadLink::Current(false);
  GPagePart* part = thread ? thread->GetCurrentPart() : nullptr;
  GPageRequest* request = dynamic_cast<GPageRequest*>(GScopeStack::Current());
  if (!part || !request) return true;
  const int count = args.GetCountOrNone();
  const GStr name = FuncArgText(args, 0);
  ZProcCall call(part);
  call.SetCallName(count == 3 ? FuncArgText(args, 1) + "/" + name : name);
  call.SetBeginLine(part->GetBeginLine());
  call.Validate();
  const ZenItem& list = FuncArg(args, count - 1);
  const int items = list.GetCountOrNone();
  for (int i = 0; i < items; ++i) {
    const refptr<ZenItem> item = list.GetListItem(i);
    const GStr& argument = item->GetName();
    if (argument.EqualsNoCase("uid")) continue;
    call.SetArgument(argument, item.get());
  }
  call.GenerateOutput(*request);
  result.SetBool(true);
  return true;
}

}  // namespace

const FuncTableRow kCallProcFunctions[] = {
    {"callproc", FuncCallProc, 2, {ZEN_STRING, ZEN_LIST}},
    {"callproc", FuncCallProc, 3, {ZEN_STRING, ZEN_STRING, ZEN_LIST}},
    {nullptr, nullptr, 0, {}},
};
