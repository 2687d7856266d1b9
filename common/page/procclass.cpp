// The procedure table's life, traced like the engine's other long-lived
// objects.
#include "common/page/procclass.h"

#include "common/base/tracer.h"
#include "common/cache/cachehost.h"

GProcClass::GProcClass(GPageModel* owner) : owner_(owner) {
  GTraceScope trace(ThreadTracer(), "GProcClass::GProcClass");
}

GProcClass::~GProcClass() { GTraceScope trace(ThreadTracer(), "GProcClass::~GProcClass"); }
