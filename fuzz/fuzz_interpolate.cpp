// Fuzzes the expansion of message templates, which applications may supply
// as their own error texts.
#include <cstddef>
#include <cstdint>

#include "common/base/exceptions.h"
#include "common/host/thread.h"
#include "common/page/interpolate.h"
#include "common/page/scope.h"
#include "common/request/httpreq.h"
#include "fuzz/fuzz_target.h"

// Expands each input against one request, built on the first run and reused by later ones; the
// expanded text is discarded, and a GFatalExc counts as a normal end.
FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  static refptr<GHttpRequest> request = [] {
    refptr<GHttpRequest> r = new GHttpRequest(GThread::Current(true), true);
    refptr<GScope> scope = new GScope("errmsg", "", false, false);
    // One text and one number, so that a template can name variables that exist.
    scope->SetVar("name", ZenItem::String("value").get());
    scope->SetVar("count", ZenItem::Number(2, 0).get());
    r->PushScope(scope.get());
    return r;
  }();
  const GStr text(reinterpret_cast<const char*>(data), size);
  try {
    // An exception of another type is not caught here and fails the run.
    InterpolateString(request.get(), text);
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
  }
  return 0;
}
