// Fuzzes variable names with member paths, which pages may take from request
// input through indirection: each input line stores, reads, removes or
// assigns the variable it names, on a fresh request scope per input.
#include <cstddef>
#include <cstdint>

#include "common/base/exceptions.h"
#include "common/host/thread.h"
#include "common/page/scope.h"
#include "common/page/zenlexer.h"
#include "common/page/zenops.h"
#include "common/request/httpreq.h"
#include "fuzz/fuzz_target.h"

namespace {

// Runs one line: its first byte chooses the operation, the rest is the name.
void RunLine(GHttpRequest& request, GScope& scope, const GStr& line) {
  const GStr name = line.Mid(1);
  ZenLexer lexer(line.c_str());
  try {
    switch (static_cast<unsigned char>(line[0]) % 5) {
      case 0: scope.SetVar(name, ZenItem::String(name).get()); break;
      case 1: scope.SetVar(name, scope.GetVar(name.Left(name.GetLength() / 2), -1).get()); break;
      case 2: scope.UnsetVar(name, false, static_cast<unsigned char>(line[0]) % 3 - 1); break;
      case 3: request.GetVariable(name, 1); break;
      default: {
        refptr<ZenItem> target = ZenItem::String(name);
        ZenOps::Assign(ZenOps::Indirect(*target, '=', lexer), *ZenItem::Number(1, 0));
        break;
      }
    }
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
  }
}

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  GThread* thread = GThread::Current(true);
  refptr<GHttpRequest> request = new GHttpRequest(thread, true);
  refptr<GScope> scope = new GScope("page", "", false, false);
  thread->SetRequest(request.get());
  request->PushScope(scope.get());
  const GStr text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start < text.GetLength()) {
    long end = text.Find('\n', start);
    if (end < 0) end = static_cast<long>(text.GetLength());
    if (static_cast<size_t>(end) > start) RunLine(*request, *scope, text.Mid(start, static_cast<size_t>(end) - start));
    start = static_cast<size_t>(end) + 1;
  }
  request->PopScope();
  thread->SetRequest(nullptr);
  return 0;
}
