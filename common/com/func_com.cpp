// The "com" table: com::createobject and com::getactiveobject make script
// objects of automation classes, com::adsgetobject binds to directory
// objects, com::loadtypelib brings a type library's constants and
// interfaces into the COM cache, com::properties, com::methods, com::vars
// and com::interfacename describe an object, com::generate_guid makes
// GUIDs. Values that are no COM objects give undefined results.
#include "common/com/func_com.h"

#include <cmath>

#include "common/base/codecs.h"
#include "common/base/comerror.h"
#include "common/base/gassert.h"
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/cache/cachehost.h"
#include "common/com/combase.h"
#include "common/com/comclass.h"
#include "common/com/comclassfinder.h"
#include "common/com/comobj.h"
#include "common/com/comtypelib.h"
#include "common/funcs/funcframe.h"
#include "platform/adsi.h"
#include "platform/com_variant.h"
#include "platform/typeinfo.h"

namespace {

// Classes of every context: in process, local and remote servers.
constexpr int32_t kComDefaultContext = 21;
// The prefix an object's text form carries, skipped in class names.
constexpr char kComNamePrefix[] = "COM::";
// The alias of the directory type library's classes.
constexpr char kDirectoryAlias[] = "ADSI";

// The engine's COM cache: W001 without an engine.
GComClassFinder& ComCache() {
  GComClassFinder* finder = GComClassFinder::Get();
  if (!finder) ThrowAssertFailure("GComClassFinder::Get()!=NULL", "func_com", __LINE__);
  return *finder;
}

// The class name of argument 0 with a leading "COM::" skipped.
GStr ComClassName(const ZenItem& args) {
  const GStr text = FuncArgText(args, 0);
  if (text.view().starts_with(kComNamePrefix)) return GStr(text.view().substr(sizeof kComNamePrefix - 1));
  return text;
}

// The COM object argument 0 holds, or null for any other value.
GComObjInstance* ComObjectArg(const ZenItem& args) {
  ZenItemData* data = FuncArg(args, 0).GetData();
  return data ? dynamic_cast<GComObjInstance*>(data->GetObject()) : nullptr;
}

// Whether the listing asked for is the detailed one (argument 1).
bool DetailedArg(const ZenItem& args) { return args.GetCountOrNone() > 1 && FuncArgBool(args, 1); }

// Makes result the object.
void SetObjectResult(ZenItem& result, GComObjInstance* object) {
  ClearResult(result);
  result.SetObject(object);
}

// A number truncated toward zero and wrapped to 16 bits, as a conversion
// to an unsigned 16-bit integer gives it; 0 for NaN and infinities.
uint16_t TruncateToUnsigned16(double value) {
  if (!std::isfinite(value)) return 0;
  const double wrapped = std::fmod(std::trunc(value), 65536.0);
  return static_cast<uint16_t>(static_cast<int32_t>(wrapped < 0 ? wrapped + 65536.0 : wrapped));
}

// Hands a loaded library to the COM cache, which reads it the first time;
// returns once it is read, also when another thread reads it.
void CacheLibrary(platform::ITypeLib* library, const char* alias) {
  ComCache().FindCOMLibrary(library, alias)->AwaitLoaded();
}

// com::loadtypelib(file) and com::loadtypelib(GUID text, version): true once
// the library's constants and interfaces are known.
bool ComLoadTypeLib(ZenItem& result, ZenItem& args) {
  const GStr name = FuncArgText(args, 0);
  GTraceScope trace(ThreadTracer(), "com_loadtypelib", "filename='%s'", name.c_str());
  ClearResult(result);
  platform::ComPtr<platform::ITypeLib> library;
  platform::HRESULT loaded;
  if (args.GetCountOrNone() > 1) {
    platform::Guid guid;
    const platform::HRESULT parsed = GuidFromString(name, &guid);
    if (platform::Failed(parsed)) ThrowComResultError(17, "winfunc", "IIDFromString", parsed);
    // Only the tenths of the version count, rounded: 2.25 is 2.3.
    const double version = FuncArgNumber(args, 1);
    const uint16_t major = TruncateToUnsigned16(version);
    const uint16_t minor = TruncateToUnsigned16((version - major) * 10 + 0.5);
    loaded = platform::LoadRegTypeLib(guid, major, minor, 0, library.Out());
  } else {
    platform::BSTR wide = platform::BstrFromAnsi(name.view());
    loaded = platform::LoadTypeLib(wide, library.Out());
    platform::SysFreeString(wide);
  }
  if (platform::Failed(loaded) || !library) ThrowComResultError(17, "winfunc", "LoadTypeLib", loaded);
  CacheLibrary(library.get(), nullptr);
  result.SetBool(true);
  return true;
}

// com::createobject(name [, class context]): a new object of the class.
bool ComCreateObject(ZenItem& result, ZenItem& args) {
  const GStr name = ComClassName(args);
  GTraceScope trace(ThreadTracer(), "com_createobject", "progid='%s'", name.c_str());
  const int32_t context = args.GetCountOrNone() > 1 ? FuncArgInt(args, 1) : kComDefaultContext;
  refptr<GComObjInstance> object =
      ComCache().FindCOMClass(name, nullptr, nullptr)->CreateInstance(static_cast<uint32_t>(context));
  SetObjectResult(result, object.get());
  return true;
}

// com::getactiveobject(name): the running object of the class, or
// undefined when none runs.
bool ComGetActiveObject(ZenItem& result, ZenItem& args) {
  const GStr name = ComClassName(args);
  GTraceScope trace(ThreadTracer(), "com_getactiveobject", "progid='%s'", name.c_str());
  ClearResult(result);
  refptr<GComObjInstance> object = ComCache().FindCOMClass(name, nullptr, nullptr)->FindInstance();
  if (object) SetObjectResult(result, object.get());
  return true;
}

// The IID text of the primary interface of a directory object's schema
// class, asked through the directory interfaces themselves; empty when any
// step fails.
GStr DirectoryPrimaryInterface(platform::IUnknown* object) {
  platform::ComPtr<platform::IADs> entry;
  if (platform::Failed(object->QueryInterface(platform::IID_IADs, entry.OutVoid())) || !entry) return GStr();
  platform::BSTR schema = nullptr;
  if (platform::Failed(entry->get_Schema(&schema)) || !schema) return GStr();
  platform::ComPtr<platform::IADsClass> schema_class;
  const platform::HRESULT bound = platform::ADsGetObject(schema, platform::IID_IADsClass, schema_class.OutVoid());
  platform::SysFreeString(schema);
  if (platform::Failed(bound) || !schema_class) return GStr();
  platform::BSTR iid = nullptr;
  if (platform::Failed(schema_class->get_PrimaryInterface(&iid)) || !iid) return GStr();
  const std::string narrow = platform::AnsiFromBstr(iid);
  platform::SysFreeString(iid);
  return GStr(narrow.c_str(), narrow.size());
}

// com::adsgetobject(path [, interface name]): the directory object, with
// the class of the named interface of the directory type library, else of
// its schema class's primary interface.
bool ComAdsGetObject(ZenItem& result, ZenItem& args) {
  const GStr path = FuncArgText(args, 0);
  GTraceScope trace(ThreadTracer(), "com_adsgetobject", "objpath='%s'", path.c_str());
  GStr class_name = args.GetCountOrNone() > 1 ? GStr(kDirectoryAlias) + "::" + FuncArgText(args, 1) : GStr();
  platform::BSTR wide = platform::BstrFromAnsi(path.view());
  platform::ComPtr<platform::IUnknown> object;
  platform::SetErrorInfo(nullptr);
  const platform::HRESULT bound = platform::ADsGetObject(wide, platform::IID_IADs, object.OutVoid());
  platform::SysFreeString(wide);
  if (platform::Failed(bound) || !object) ThrowComResultErrorWithInfo(17, "winfunc", "ADsGetObject", bound);
  platform::ComPtr<platform::ITypeLib> library;
  platform::BSTR file = platform::BstrFromAnsi(platform::kAdsTypeLibFile);
  const platform::HRESULT loaded = platform::LoadTypeLib(file, library.Out());
  platform::SysFreeString(file);
  if (platform::Failed(loaded) || !library) ThrowComResultError(17, "winfunc", "LoadTypeLib", loaded);
  CacheLibrary(library.get(), kDirectoryAlias);
  if (class_name.IsEmpty()) class_name = DirectoryPrimaryInterface(object.get());
  refptr<GComClass> component_class;
  if (!class_name.IsEmpty()) component_class = ComCache().FindCOMClass(class_name, nullptr, nullptr);
  refptr<GComObjInstance> instance = GComObjInstance::FromUnknown(object.get(), component_class);
  SetObjectResult(result, instance.get());
  return true;
}

// com::properties(object [, detailed]): the property names, or with types.
bool ComProperties(ZenItem& result, ZenItem& args) {
  ClearResult(result);
  if (GComObjInstance* object = ComObjectArg(args)) object->GetClass()->ListProperties(result, DetailedArg(args));
  return true;
}

// com::methods(object [, detailed]): the method names, or declarations.
bool ComMethods(ZenItem& result, ZenItem& args) {
  ClearResult(result);
  if (GComObjInstance* object = ComObjectArg(args)) object->GetClass()->ListMethods(result, DetailedArg(args));
  return true;
}

// com::vars(object [, with values]): the constants of the object's type
// library; undefined for a class without one.
bool ComVars(ZenItem& result, ZenItem& args) {
  ClearResult(result);
  GComObjInstance* object = ComObjectArg(args);
  if (!object) return true;
  if (GComTypeLib* library = object->GetClass()->GetTypeLib()) library->ListConstants(result, DetailedArg(args));
  return true;
}

// com::interfacename(object): the name of the object's dispatch interface.
bool ComInterfaceName(ZenItem& result, ZenItem& args) {
  ClearResult(result);
  if (GComObjInstance* object = ComObjectArg(args)) {
    const GStr name = object->GetClass()->GetInterfaceName();
    result.SetString(name.c_str(), static_cast<long>(name.GetLength()));
  }
  return true;
}

// com::generate_guid(): a new GUID as 36 upper-case characters without
// braces.
bool ComGenerateGuid(ZenItem& result, ZenItem&) {
  ClearResult(result);
  platform::Guid guid;
  const platform::HRESULT made = platform::CoCreateGuid(&guid);
  if (platform::Failed(made)) ThrowComResultError(17, "winfunc", "CoCreateGuid", made);
  const GStr text = ClsidToString(guid);
  result.SetString(text.c_str() + 1, static_cast<long>(text.GetLength()) - 2);
  return true;
}

}  // namespace

const FuncTableRow kComFunctions[] = {
    {"loadtypelib", ComLoadTypeLib, 1, {ZEN_STRING}},
    {"loadtypelib", ComLoadTypeLib, 2, {ZEN_STRING, ZEN_NUMBER}},
    {"createobject", ComCreateObject, 1, {ZEN_STRING}},
    {"createobject", ComCreateObject, 2, {ZEN_STRING, ZEN_NUMBER}},
    {"getactiveobject", ComGetActiveObject, 1, {ZEN_STRING}},
    {"adsgetobject", ComAdsGetObject, 1, {ZEN_STRING}},
    {"adsgetobject", ComAdsGetObject, 2, {ZEN_STRING, ZEN_STRING}},
    {"properties", ComProperties, 1, {-1}},
    {"properties", ComProperties, 2, {-1, ZEN_BOOL}},
    {"methods", ComMethods, 1, {-1}},
    {"methods", ComMethods, 2, {-1, ZEN_BOOL}},
    {"vars", ComVars, 1, {-1}},
    {"vars", ComVars, 2, {-1, ZEN_BOOL}},
    {"interfacename", ComInterfaceName, 1, {-1}},
    {"generate_guid", ComGenerateGuid, 0, {}},
    {nullptr, nullptr, 0, {}},
};
