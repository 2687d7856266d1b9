// Fuzzes query and form texts, which come from the client: the pairs are
// URL-decoded and stored in a scope; the count can never exceed the pieces
// of the text, and storing must never read past it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/base/exceptions.h"
#include "common/host/thread.h"
#include "common/page/scope.h"
#include "common/request/httpreq.h"
#include "fuzz/fuzz_engine.h"
#include "fuzz/fuzz_target.h"

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  FuzzEngine();
  GThread* thread = GThread::Current(true);
  refptr<GHttpRequest> request = new GHttpRequest(thread, true);
  refptr<GScope> scope = new GScope("input", "", false, false);
  const GStr text(reinterpret_cast<const char*>(data), size);
  try {
    const int stored = request->ParseQuery(scope.get(), text);
    if (stored < 0 || static_cast<size_t>(stored) > static_cast<size_t>(std::count(data, data + size, '&')) + 1) {
      std::abort();
    }
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
  }
  return 0;
}
