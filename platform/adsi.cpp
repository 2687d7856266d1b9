// Directory objects: no provider answers yet.
#include "platform/adsi.h"

namespace platform {

HRESULT ADsGetObject(const char16_t*, const Guid&, void** object) {
  if (object) *object = nullptr;
  return Hr(E_NOTIMPL);
}

}  // namespace platform
