// The class registry over the built-in class table and HKEY_CLASSES_ROOT.
#include "platform/com_registry.h"

#include <atomic>
#include <string>

#include "platform/activescript.h"
#include "platform/charclass.h"
#include "platform/com_variant.h"
#include "platform/msxml.h"
#include "platform/registry.h"

namespace platform {
namespace {

// The system's own classes. The CLSIDs are the system's own numbers; the
// JavaScript engine answers under both of its ProgIDs.
const BuiltinClass kBuiltinClasses[] = {
    {"Msxml2.DOMDocument.6.0",
     {0x6F3A2C10, 0x5B7E, 0x4D21, {0x9A, 0x0C, 0x31, 0x52, 0x7E, 0x44, 0x10, 0x01}},
     &CreateDomDocument},
    {"Msxml2.FreeThreadedDOMDocument.6.0",
     {0x6F3A2C10, 0x5B7E, 0x4D21, {0x9A, 0x0C, 0x31, 0x52, 0x7E, 0x44, 0x10, 0x02}},
     &CreateFreeThreadedDomDocument},
    {"Msxml2.XSLTemplate.6.0",
     {0x6F3A2C10, 0x5B7E, 0x4D21, {0x9A, 0x0C, 0x31, 0x52, 0x7E, 0x44, 0x10, 0x03}},
     &CreateXslTemplate},
    {kJScriptProgId, CLSID_JScript, &CreateJScriptEngine},
    {kJavaScriptProgId, CLSID_JScript, &CreateJScriptEngine},
};

// Atomic because CLSIDFromProgID and CoCreateInstance may read it on different threads. While it
// is true both skip the table, so a name can resolve just through the registry.
std::atomic<bool> g_builtins_hidden{false};

// The CLSID text of "HKCR\<ProgID>\CLSID", or false.
bool RegistryClsid(const std::string& prog_id, Guid* clsid) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_CLASSES_ROOT, (prog_id + "\\CLSID").c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return false;
  }
  std::string text;
  unsigned type = 0;
  // The value's type is not checked; a value that is no CLSID text is turned away by IidFromString
  // below.
  const long status = RegQueryValueUtf8(key, nullptr, &type, &text);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return false;
  while (!text.empty() && text.back() == '\0') text.pop_back();
  // IidFromString reads UTF-16 units, so the text is widened first. wide has to outlive the view
  // made from it.
  const Bstr wide(text);
  return IidFromString(std::u16string_view(wide.get(), SysStringLen(wide.get())), clsid) == kOk;
}

}  // namespace

HRESULT CLSIDFromProgID(const char16_t* prog_id, Guid* clsid) {
  if (!prog_id || !clsid) return Hr(E_INVALIDARG);
  const std::string name = Utf8FromBstr(prog_id, std::char_traits<char16_t>::length(prog_id));
  if (!g_builtins_hidden.load()) {
    // The table is searched first, so a registry entry of the same name cannot replace a built-in
    // class.
    for (const BuiltinClass& row : kBuiltinClasses) {
      if (charclass::EqualsNoCase(name, row.prog_id)) {
        *clsid = row.clsid;
        return kOk;
      }
    }
  }
  // An empty name would open the bare path "\CLSID", so it fails before the registry is asked.
  return !name.empty() && RegistryClsid(name, clsid) ? kOk : Hr(CO_E_CLASSSTRING);
}

HRESULT CoCreateInstance(const Guid& clsid, IUnknown* outer, uint32_t, const Guid& iid, void** object) {
  if (!object) return Hr(E_POINTER);
  *object = nullptr;
  if (outer) return Hr(CLASS_E_NOAGGREGATION);
  if (!g_builtins_hidden.load()) {
    for (const BuiltinClass& row : kBuiltinClasses) {
      // The two JavaScript rows share one CLSID and one factory, so stopping at the first match
      // loses nothing.
      if (row.clsid == clsid) return row.create(iid, object);
    }
  }
  // A CLSID that CLSIDFromProgID found in the registry alone also ends here, since no factory goes
  // with it.
  return Hr(REGDB_E_CLASSNOTREG);
}

void SetBuiltinClassesHiddenForTest(bool hidden) { g_builtins_hidden.store(hidden); }

}  // namespace platform
