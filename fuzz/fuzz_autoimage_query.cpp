// Fuzzes the parameters of generated button images, which any client sends
// before logging in: the query is parsed into the input scope as the
// auto-image view does, every variable sets its parameter, and the image is
// drawn. Whatever the sizes, fonts, colours, angles or templates asked for,
// drawing ends in an image of at most the largest side or in a coded error,
// and never crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/base/exceptions.h"
#include "common/host/thread.h"
#include "common/page/scope.h"
#include "common/request/bitmap.h"
#include "common/request/httpreq.h"
#include "fuzz/fuzz_engine.h"
#include "fuzz/fuzz_target.h"

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  FuzzEngine();
  GThread* thread = GThread::Current(true);
  refptr<GHttpRequest> request = new GHttpRequest(thread, true);
  refptr<GScope> scope = new GScope("input", "", false, false);
  try {
    request->ParseQuery(scope.get(), GStr(reinterpret_cast<const char*>(data), size));
    GBitMap bitmap(request.get());
    for (refptr<GVarNode> node = scope->FirstVar(); node; node = scope->NextVar()) {
      if (node->GetItem()) bitmap.SetParam(node->GetName(), *node->GetItem());
    }
    bitmap.Create();
    gdImagePtr image = bitmap.GetImage();
    if (bitmap.GetPng().empty() || gdImageSX(image) > GBitMap::kMaxSide || gdImageSY(image) > GBitMap::kMaxSide) {
      std::abort();
    }
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
  }
  return 0;
}
