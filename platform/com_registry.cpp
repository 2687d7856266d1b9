// The class registry over the built-in class table and HKEY_CLASSES_ROOT.
#include "platform/com_registry.h"

#include <atomic>
#include <string>

#include "platform/activescript.h"
#include "platform/charclass.h"
#include "platform/com_variant.h"
#include "platform/msxml.h"
#include "platform/registry.h"
#include "platform/typeinfo.h"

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

std::atomic<bool> g_builtins_hidden{false};

// The CLSID text of "HKCR\<ProgID>\CLSID", or false.
bool RegistryClsid(const std::string& prog_id, Guid* clsid) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_CLASSES_ROOT, (prog_id + "\\CLSID").c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return false;
  }
  std::string text;
  unsigned type = 0;
  const long status = RegQueryValueUtf8(key, nullptr, &type, &text);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return false;
  while (!text.empty() && text.back() == '\0') text.pop_back();
  const Bstr wide(text);
  return IidFromString(std::u16string_view(wide.get(), SysStringLen(wide.get())), clsid) == kOk;
}

// The text of "HKCR\CLSID\{clsid}\ProgID", or false.
bool RegistryProgId(const Guid& clsid, std::string* prog_id) {
  const std::u16string wide = StringFromClsid(clsid);
  const std::string path = "CLSID\\" + std::string(wide.begin(), wide.end()) + "\\ProgID";
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  unsigned type = 0;
  const long status = RegQueryValueUtf8(key, nullptr, &type, prog_id);
  RegCloseKey(key);
  while (!prog_id->empty() && prog_id->back() == '\0') prog_id->pop_back();
  return status == ERROR_SUCCESS && !prog_id->empty();
}

}  // namespace

HRESULT CLSIDFromProgID(const char16_t* prog_id, Guid* clsid) {
  if (!prog_id || !clsid) return Hr(E_INVALIDARG);
  const std::string name = Utf8FromBstr(prog_id, std::char_traits<char16_t>::length(prog_id));
  if (!g_builtins_hidden.load()) {
    for (const BuiltinClass& row : kBuiltinClasses) {
      if (charclass::EqualsNoCase(name, row.prog_id)) {
        *clsid = row.clsid;
        return kOk;
      }
    }
  }
  return !name.empty() && RegistryClsid(name, clsid) ? kOk : Hr(CO_E_CLASSSTRING);
}

HRESULT CoCreateInstance(const Guid& clsid, IUnknown* outer, uint32_t context, const Guid& iid, void** object) {
  if (!object) return Hr(E_POINTER);
  *object = nullptr;
  if (outer) return Hr(CLASS_E_NOAGGREGATION);
  if (!(context & CLSCTX_INPROC_SERVER)) return Hr(REGDB_E_CLASSNOTREG);
  if (!g_builtins_hidden.load()) {
    for (const BuiltinClass& row : kBuiltinClasses) {
      if (row.clsid == clsid) return row.create(iid, object);
    }
  }
  return Hr(REGDB_E_CLASSNOTREG);
}

HRESULT CLSIDFromString(const char16_t* text, Guid* clsid) {
  if (!text || !clsid) return Hr(E_INVALIDARG);
  if (text[0] == u'{') {
    return IidFromString(text, clsid) == kOk ? kOk : Hr(CO_E_CLASSSTRING);
  }
  return CLSIDFromProgID(text, clsid);
}

HRESULT ProgIDFromCLSID(const Guid& clsid, char16_t** prog_id) {
  if (!prog_id) return Hr(E_INVALIDARG);
  *prog_id = nullptr;
  std::string name;
  if (!g_builtins_hidden.load()) {
    for (const BuiltinClass& row : kBuiltinClasses) {
      if (row.clsid == clsid) name = row.prog_id;
    }
  }
  if (name.empty() && !RegistryProgId(clsid, &name)) return Hr(REGDB_E_CLASSNOTREG);
  const Bstr wide(name);
  const uint32_t length = SysStringLen(wide.get());
  auto* copy = static_cast<char16_t*>(CoTaskMemAlloc((length + 1) * sizeof(char16_t)));
  if (!copy) return Hr(E_OUTOFMEMORY);
  std::char_traits<char16_t>::copy(copy, wide.get(), length);
  copy[length] = u'\0';
  *prog_id = copy;
  return kOk;
}

void SetBuiltinClassesHiddenForTest(bool hidden) { g_builtins_hidden.store(hidden); }

}  // namespace platform
