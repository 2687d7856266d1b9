// Fuzzes zscript blocks with arbitrary script text: the text goes through
// the script site into the JavaScript engine, is parsed and run under tight
// time and heap limits, with the Request object at hand. Whatever the text
// does (syntax errors, throws, endless loops, deep recursion, runaway
// allocation), the block must end with an error or without one; never a
// crash, a hang or a leak.
#include <cstddef>
#include <cstdint>

#include "common/base/exceptions.h"
#include "common/com/scripthost.h"
#include "common/com/scriptsite.h"
#include "common/host/thread.h"
#include "common/page/scope.h"
#include "common/request/httpreq.h"
#include "fuzz/fuzz_engine.h"
#include "fuzz/fuzz_target.h"

namespace {

// Limits tight enough that a fuzz run goes on: 100 ms and 8 MB a block.
class FuzzScriptLimits final : public GScriptHost {
 public:
  uint32_t GetScriptTimeLimit() const override { return 100; }
  uint32_t GetScriptMemoryLimit() const override { return 8u << 20; }
  bool ShouldScriptsStop() const override { return false; }
};

GHttpRequest& FuzzScriptRequest() {
  static GHttpRequest* request = [] {
    FuzzEngine();
    static FuzzScriptLimits limits;
    GScriptHost::Register(&limits);
    auto* made = new GHttpRequest(GThread::Current(true), true);
    made->AddRef();
    refptr<GScope> scope = new GScope("page", "", false, false);
    scope->SetVar("name", ZenItem::String("value").get());
    made->PushScope(scope.get());
    return made;
  }();
  return *request;
}

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  GHttpRequest& request = FuzzScriptRequest();
  const GStr script(reinterpret_cast<const char*>(data), size);
  try {
    GScriptSite site("JScript", request);
    site.Init();
    site.Run(script);
    site.Close();
    site.GetError();
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
  }
  return 0;
}
