// Directory objects: binding to an object of a directory service by its
// path ("LDAP://...") and asking it for an interface.
#pragma once

#include "platform/com.h"

namespace platform {

// Binds to the directory object the path names and asks it for iid; the
// object comes back with one reference. No directory provider is built in
// yet: every path answers E_NOTIMPL.
HRESULT ADsGetObject(const char16_t* path, const Guid& iid, void** object);

}  // namespace platform
