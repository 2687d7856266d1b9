// The engine object's COM entities: the map of classes and type libraries
// by name, the probe for the newest MSXML and the MSXML objects the
// cache's XML files make.
#include <cstring>

#include "common/base/codecs.h"
#include "common/base/errorlog.h"
#include "common/base/gassert.h"
#include "common/com/comclass.h"
#include "common/com/combase.h"
#include "common/com/comobj.h"
#include "common/com/comtypelib.h"
#include "common/host/global.h"
#include "common/lib/msxml_parse_error.h"
#include "platform/com_registry.h"
#include "platform/com_variant.h"

namespace {

// The source name that lock time-outs of this file report.
constexpr const char kGlobalComSource[] = "global";

// The MSXML versions the probe tries, newest first, and the one assumed
// when none answers.
constexpr int kNewestMsxml = 6;
constexpr int kOldestMsxml = 3;
constexpr int kRecommendedMsxml = 4;

}  // namespace

refptr<GComClass> GGlobal::FindCOMClass(const GStr& name) { return FindCOMClass(name, nullptr, nullptr); }

refptr<GComClass> GGlobal::FindCOMClass(const GStr& name, platform::ITypeInfo* info,
                                        const platform::TYPEATTR* attributes) {
  GStr key = name;
  key.MakeUpper();
  refptr<GComClass> found;
  bool known = false;
  {
    // The class's own mutex is never taken while this one is held: a class
    // loading its members holds its mutex and comes here for the classes
    // of its interface-typed members.
    GMutex::GLock hold(*this, kMutexTimeoutMs);
    if (!hold.GetHandle()) ThrowLockTimeout(kGlobalComSource, __LINE__);
    refptr<GComEntity>* entity = _com_entities.Find(key.view());
    if (entity) found = dynamic_cast<GComClass*>(entity->get());
    known = found != nullptr;
    if (!known) {
      found = new GComClass(name);
      found->ResolveClsid();
      // A key a type library holds stays the library's.
      if (!entity) _com_entities.Set(key, found.get());
    }
    // The name is the text of the attributes' GUID (FindCOMClassOfType).
    if (attributes && (known || !entity)) _com_classes_by_guid.emplace(attributes->guid, found);
  }
  if (known) {
    found->CheckSanity();
    return found;
  }
  if (info && attributes) found->InitMethodsFromTypeInfo(info, attributes, nullptr);
  // Also filed under its entity name and its ProgID, unless taken.
  GStr prog_id = found->GetProgID();
  prog_id.MakeUpper();
  for (const GStr& alias : {found->GetName(), prog_id}) {
    if (alias.IsEmpty() || alias.EqualsNoCase(key.view())) continue;
    AddCOMEntity(alias, found.get());
  }
  found->CheckSanity();
  return found;
}

refptr<GComClass> GGlobal::FindCOMClassOfType(platform::ITypeInfo* info, const platform::TYPEATTR* attributes) {
  refptr<GComClass> found;
  {
    GMutex::GLock hold(*this, kMutexTimeoutMs);
    if (!hold.GetHandle()) ThrowLockTimeout(kGlobalComSource, __LINE__);
    const auto remembered = _com_classes_by_guid.find(attributes->guid);
    if (remembered != _com_classes_by_guid.end()) found = remembered->second;
  }
  if (!found) return FindCOMClass(ClsidToString(attributes->guid), info, attributes);
  found->CheckSanity();
  return found;
}

size_t GGlobal::GuidBytesHash::operator()(const platform::Guid& guid) const {
  uint64_t halves[2];
  static_assert(sizeof halves == sizeof guid);
  std::memcpy(halves, &guid, sizeof halves);
  return std::hash<uint64_t>()(halves[0] * 0x9E3779B97F4A7C15ull ^ halves[1]);
}

refptr<GComTypeLib> GGlobal::FindCOMLibrary(platform::ITypeLib* library, const char* alias) {
  platform::TLIBATTR* attributes = nullptr;
  const platform::HRESULT result = library->GetLibAttr(&attributes);
  if (platform::Failed(result) || !attributes) ThrowComResultError(17, "winfunc", "ITypeLib::GetLibAttr", result);
  const platform::Guid guid = attributes->guid;
  library->ReleaseTLibAttr(attributes);
  GStr key = ClsidToString(guid);
  key.MakeUpper();
  refptr<GComTypeLib> found;
  {
    GMutex::GLock hold(*this, kMutexTimeoutMs);
    if (!hold.GetHandle()) ThrowLockTimeout(kGlobalComSource, __LINE__);
    if (refptr<GComEntity>* entity = _com_entities.Find(key.view())) {
      found = dynamic_cast<GComTypeLib*>(entity->get());
      if (found) return found;
    }
    found = new GComTypeLib(key, guid);
    _com_entities.Set(key, found.get());
  }
  found->Init(library, alias);
  return found;
}

refptr<GComClass> GGlobal::FindMSXMLClass(const GStr& short_name) {
  {
    GMutex::GLock hold(*this, kMutexTimeoutMs);
    if (!hold.GetHandle()) ThrowLockTimeout(kGlobalComSource, __LINE__);
    if (_msxml_version_text.IsEmpty()) {
      int version = kOldestMsxml - 1;
      for (int probe = kNewestMsxml; probe >= kOldestMsxml; --probe) {
        const platform::Bstr prog_id(GStr::Printf("Msxml2.DOMDocument.%d.0", probe).view());
        platform::Guid clsid;
        if (!platform::Failed(platform::CLSIDFromProgID(prog_id.get(), &clsid))) {
          version = probe;
          _msxml_version_text = GStr::Printf("%d.0", probe);
          break;
        }
      }
      if (version < kRecommendedMsxml) LogError("Warning: MSXML version 4.0 or higher is recommended!");
      if (version < kOldestMsxml) {
        LogError("Warning: MSXML version 3.0 or higher is required!");
        _msxml_version_text = "? MSXML version 3.0 or higher is required!";
      }
      _msxml_version = version;
    }
  }
  refptr<GComClass> found = FindCOMClass(GStr::Printf("Msxml2.%s.%s", short_name.c_str(), _msxml_version_text.c_str()));
  found->SetMSXML();
  return found;
}

refptr<ZenObj> GGlobal::CreateMSXMLObject(const GStr& short_name, const platform::Guid& iid, void** object) {
  *object = nullptr;
  refptr<GComObjInstance> instance = FindMSXMLClass(short_name)->CreateInstance(platform::CLSCTX_INPROC_SERVER);
  *object = instance->QueryInterface(iid);
  return instance.get();
}

void GGlobal::ThrowMSXMLParseError(platform::IXMLDOMDocument* document, platform::HRESULT result,
                                   const char* method, const char* file) {
  ThrowMsxmlParseError(document, result, method, file);
}
