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
// running page), and is gone when the call ends, however it ends; its line
// is the line of the expression that calls, so that an error of the call
// names the call, not the part that holds it. An item named "uid" is no
// argument; every value is passed as it is, never expanded. An item
// without a name can match no argument: the call fails before it runs,
// naming the item's position and the form it needs.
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
  const int line = thread->GetLine();
  call.SetBeginLine(line > 0 ? line : part->GetBeginLine());
  call.Validate();
  const ZenItem& list = FuncArg(args, count - 1);
  const int items = list.GetCountOrNone();
  for (int i = 0; i < items; ++i) {
    const refptr<ZenItem> item = list.GetListItem(i);
    const GStr& argument = item->GetName();
    if (argument.IsEmpty()) {
      call.ThrowError(GStr::Printf("Call to procedure '%.256s' with an unnamed argument (item %d of the list): "
                                   "each item names the argument it gives, as in [name => value].",
                                   name.c_str(), i));
    }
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
