// The page layer's record kinds of application data files: tag and reader.
#include "common/page/pagestreamkinds.h"

#include "common/cache/streamkinds.h"
#include "common/page/c_components.h"

namespace {

struct PageStreamKind {
  const char* tag;
  StreamFactory factory;
};

constexpr PageStreamKind kPageStreamKinds[] = {
    {"GCComponents", GCComponents::CreateFromStream},
};

}  // namespace

void RegisterPageStreamKinds() {
  for (const PageStreamKind& kind : kPageStreamKinds) RegisterStreamKind(kind.tag, kind.factory);
}
