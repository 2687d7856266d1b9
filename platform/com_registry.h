// The class registry: program identifiers (ProgIDs) and class identifiers
// (CLSIDs) of the classes that can be created in process. The system's own
// classes answer without any registry entry; other ProgIDs are looked up
// under HKEY_CLASSES_ROOT of the registry file ("<ProgID>\CLSID"). Only the
// system's own classes can be created: there is no out-of-process server
// and no loading of foreign code.
#pragma once

#include <cstdint>

#include "platform/com.h"

namespace platform {

// Class contexts of CoCreateInstance: where the caller allows the object
// to live. Only in-process servers exist here.
inline constexpr uint32_t CLSCTX_INPROC_SERVER = 0x1;
inline constexpr uint32_t CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr uint32_t CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr uint32_t CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr uint32_t CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// Makes a new object of a built-in class with one reference on the asked
// interface, or fails with an HRESULT.
using ClassFactoryFunction = HRESULT (*)(const Guid& iid, void** object);

// One of the system's own classes.
struct BuiltinClass {
  const char* prog_id;
  Guid clsid;
  ClassFactoryFunction create;
};

// The CLSID of a ProgID (compared without regard to case): S_OK, or
// CO_E_CLASSSTRING when neither the built-in table nor the registry file
// knows the name.
HRESULT CLSIDFromProgID(const char16_t* prog_id, Guid* clsid);

// Creates an object of the class in process and asks it for iid:
// REGDB_E_CLASSNOTREG for a class that is not one of the system's own or
// a context without CLSCTX_INPROC_SERVER, CLASS_E_NOAGGREGATION with an outer object, else the object's answer.
HRESULT CoCreateInstance(const Guid& clsid, IUnknown* outer, uint32_t context, const Guid& iid, void** object);

// Test seam: hides the built-in classes from both calls, as on a machine
// where only registry entries name classes.
void SetBuiltinClassesHiddenForTest(bool hidden);

}  // namespace platform
