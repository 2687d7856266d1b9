// COM class descriptions: ProgID resolution, instantiation, the member
// table with its lookup, and the integrity checks.
#include "common/com/comclass.h"

#include "common/base/codecs.h"
#include "common/base/datetime.h"
#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/gassert.h"
#include "common/base/strutil.h"
#include "common/base/sysutil.h"
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/cache/cachehost.h"
#include "common/com/combase.h"
#include "common/com/comclassfinder.h"
#include "common/com/comobj.h"
#include "common/com/comtypelib.h"
#include "common/base/regkey.h"
#include "common/funcs/funcframe.h"
#include "platform/codepage.h"
#include "platform/com_registry.h"
#include "platform/com_variant.h"

namespace {

// Throws the coded error for a failed class call, naming the class.
[[noreturn]] void ThrowClassError(int number, const GStr& name, platform::HRESULT result) {
  ThrowComResultError(number, "name", name, result);
}

// The source name that class mutex time-outs report.
constexpr char kComClassSource[] = "com";
// How long a class mutex is waited for.
constexpr uint32_t kComClassMutexMs = 30000;

// The lower-case form of a member name (Windows-1252 table).
std::string LowerMemberName(const GStr& name) {
  // The copy takes the length from GetLength, not from a terminator. Each byte is widened as
  // unsigned first, so that letters above 0x7F reach the table as 128 to 255 and not as negative
  // numbers.
  std::string lower(name.c_str(), name.GetLength());
  for (char& c : lower) c = static_cast<char>(codepage::ToLower1252(static_cast<unsigned char>(c)));
  return lower;
}

// Whether a text is a CLSID in braces.
bool IsClsidText(const GStr& name, platform::Guid* clsid) { return GuidFromString(name, clsid) == platform::kOk; }

}  // namespace

// A hold of the class mutex that raises W002 when the wait times out.
#define COM_CLASS_HOLD(hold)                          \
  GTimedMutex::GLock hold(mutex_, kComClassMutexMs); \
  if (!hold.IsHeld()) ThrowLockTimeout(kComClassSource, __LINE__)

// A multiply-by-31 hash that wraps on overflow: "ab" gives 97 * 31 + 98 = 3105. The cast to signed
// char fixes the sign of bytes above 0x7F, so the result does not depend on whether plain char is
// signed.
size_t GComClass::MemberNameHash::operator()(const std::string& name) const {
  size_t hash = 0;
  for (char c : name) hash = hash * 31 + static_cast<size_t>(static_cast<signed char>(c));
  return hash;
}

// Gives COM the chance to unload in-process servers that report no further use. The body runs
// before the class's own members are destroyed.
GComClass::~GComClass() { platform::CoFreeUnusedLibraries(); }

// Until ResolveClsid runs, prog_id is just the name asked for, which may also be a CLSID in
// braces. The MSXML flag starts from the name's prefix, and the interface name or SetMSXML can
// still raise it later. The checksum is saved last, once the header is filled.
GComClass::GComClass(const GStr& name) : GComEntity(name), last_use_(EngineNow()) {
  header_.prog_id = name;
  const std::string lower = LowerMemberName(name);
  header_.msxml = lower.starts_with("msxml") || lower.starts_with("ixml") ? 1 : 0;
  // msxml_ mirrors the header's flag so that it can be read without the mutex. Relaxed order is
  // enough here, as no other thread can reach the object during construction.
  msxml_.store(header_.msxml != 0, std::memory_order_relaxed);
  UpdateChecksum();
}

GStr GComClass::Summary(int64_t now) const {
  {
    // The full walk over the members, which the checks of each use spare.
    COM_CLASS_HOLD(hold);
    // HeaderHash takes the class mutex again while it is held here. Such nested holds occur
    // throughout the class, so the mutex must let its owning thread enter again.
    sanity_.Verify("GComClass::CheckSanity has FAILED!!!", "GComClass object", this, nullptr, &header_, HeaderHash());
  }
  // The page's own reference is not counted.
  return GStr::Printf("%3d%c%s (%s) (idle for %s)\n", (RefCount() - 1) & 0xFFFF, IsMSXML() ? '*' : ' ',
                      GetName().c_str(), GetInterfaceName().c_str(), FormatDuration(now - last_use_.load()).c_str());
}

// Fills in the CLSID, either by parsing the name or by looking it up as a ProgID. An unknown
// ProgID throws S009 before the header is touched.
void GComClass::ResolveClsid() {
  COM_CLASS_HOLD(hold);
  platform::Guid clsid;
  if (IsClsidText(header_.prog_id, &clsid)) {
    // A class asked for by its CLSID goes by its registered ProgID.
    char16_t* registered = nullptr;
    // A CLSID without a registered ProgID is no error: prog_id then keeps the CLSID text.
    if (!platform::Failed(platform::ProgIDFromCLSID(clsid, &registered)) && registered) {
      // The text goes through a BSTR because AnsiFromBstr takes one. The two strings have
      // different owners: SysFreeString frees the copy, CoTaskMemFree the one that COM allocated.
      platform::BSTR copy = platform::SysAllocString(registered);
      const std::string prog_id = platform::AnsiFromBstr(copy);
      platform::SysFreeString(copy);
      platform::CoTaskMemFree(registered);
      header_.prog_id = GStr(prog_id.c_str(), prog_id.size());
    }
  } else {
    const platform::Bstr prog_id(header_.prog_id.view());
    const platform::HRESULT result = platform::CLSIDFromProgID(prog_id.get(), &clsid);
    if (platform::Failed(result)) ThrowClassError(9, GetName(), result);
  }
  header_.clsid = clsid;
  UpdateChecksum();
}

// Makes a new object and hands it to Attach. S011 reports a failed creation, S010 from Attach an
// object without IDispatch. The time of last use is set first, so a failed attempt also ends the
// idle time.
refptr<GComObjInstance> GComClass::CreateInstance(uint32_t class_context) {
  GTraceScope scope(ThreadTracer(), "GComClass::CreateInstance", "progid='%s'", GetProgID().c_str());
  last_use_.store(EngineNow());
  platform::ComPtr<platform::IUnknown> object;
  const platform::HRESULT result =
      platform::CoCreateInstance(GetClsid(), nullptr, class_context, platform::IID_IUnknown, object.OutVoid());
  if (platform::Failed(result)) ThrowClassError(11, GetName(), result);
  return Attach(scope, object.get());
}

// Looks for an already running object that is registered as active for the CLSID. Finding none
// gives null and no error, but a running object without IDispatch still throws S010 from Attach.
refptr<GComObjInstance> GComClass::FindInstance() {
  GTraceScope scope(ThreadTracer(), "GComClass::FindInstance", "progid='%s'", GetProgID().c_str());
  last_use_.store(EngineNow());
  platform::ComPtr<platform::IUnknown> object;
  if (platform::Failed(platform::GetActiveObject(GetClsid(), nullptr, object.Out())) || !object) return nullptr;
  return Attach(scope, object.get());
}

// The caller keeps its own reference to object; QueryInterface adds a separate one for the
// IDispatch, and that one moves into the instance.
refptr<GComObjInstance> GComClass::Attach(GTraceScope& scope, platform::IUnknown* object) {
  scope.Printf("Finding IDispatch interface");
  platform::ComPtr<platform::IDispatch> automation;
  const platform::HRESULT result = object->QueryInterface(platform::IID_IDispatch, automation.OutVoid());
  if (platform::Failed(result)) ThrowClassError(10, GetName(), result);
  // Taken before the move empties automation. The plain pointer is only borrowed for InitMethods,
  // while the instance made below is still referenced.
  platform::IDispatch* raw = automation.get();
  refptr<GComObjInstance> instance = new GComObjInstance(this, std::move(automation));
  InitMethods(raw);
  return instance;
}

// Loads the member table from the first instance's type information. The mutex is held throughout,
// so a second thread waits until the table is complete, or gets W002 after 30 seconds.
void GComClass::InitMethods(platform::IDispatch* object) {
  GTraceScope scope(ThreadTracer(), "GComClass::InitMethods", "progid='%s'", GetProgID().c_str());
  COM_CLASS_HOLD(hold);
  if (header_.methods_loaded) return;
  // Set before the attempt, so a load that fails is not repeated for later instances. Names
  // missing from the table are then asked of the object itself through PrepDispatch.
  header_.methods_loaded = 1;
  uint32_t count = 0;
  const platform::HRESULT result = object->GetTypeInfoCount(&count);
  // An object reports 1 when it offers type information and 0 when it does not. Without it the
  // table stays empty, and this is not treated as an error.
  if (platform::Failed(result) || count != 1) {
    scope.Printf("GetTypeInfoCount returned %d", static_cast<int>(count));
    UpdateChecksum();
    return;
  }
  platform::ComPtr<platform::ITypeInfo> info;
  platform::TYPEATTR* attributes = nullptr;
  // The order of the tests matters: info must exist before its attributes are asked for, and
  // attributes stays null unless that call fills it.
  if (!platform::Failed(object->GetTypeInfo(0, platform::LOCALE_SYSTEM_DEFAULT, info.Out())) && info &&
      !platform::Failed(info->GetTypeAttr(&attributes)) && attributes) {
    // The attributes belong to info and must go back to it on both paths, as loading can throw,
    // for example W002 from a nested hold.
    try {
      InitMethodsFromTypeInfo(info.get(), attributes, nullptr);
    } catch (...) {
      info->ReleaseTypeAttr(attributes);
      throw;
    }
    info->ReleaseTypeAttr(attributes);
  }
  UpdateChecksum();
}

namespace {

// Whether a name starts with "Msxml" or "IXML" (any case): the classes
// whose calls hold the COM call lock.
bool IsMsxmlName(const GStr& name) {
  const std::string lower = LowerMemberName(name);
  return lower.starts_with("msxml") || lower.starts_with("ixml");
}

// The names of a member id (the member's, then its parameters'), freed
// when the scope ends.
class MemberNames {
 public:
  // most is the room for names, the member's own included. After a failure the count is forced to
  // 0, so that the destructor frees nothing and At returns empty names.
  MemberNames(platform::ITypeInfo* info, platform::DISPID id, uint32_t most) : names_(most) {
    if (platform::Failed(info->GetNames(id, names_.data(), most, &count_))) count_ = 0;
  }
  ~MemberNames() {
    for (uint32_t i = 0; i < count_; ++i) platform::SysFreeString(names_[i]);
  }
  // Copying is barred because two copies would free the same strings twice.
  MemberNames(const MemberNames&) = delete;
  MemberNames& operator=(const MemberNames&) = delete;

  // Name i as narrow text; empty beyond the names returned.
  GStr At(uint32_t i) const {
    if (i >= count_) return GStr();
    const std::string text = platform::AnsiFromBstr(names_[i]);
    return GStr(text.c_str(), text.size());
  }

 private:
  std::vector<platform::BSTR> names_;
  uint32_t count_ = 0;
};

// A reference to a safe array of VARIANTs: the variable part of an argument
// list.
bool IsVariableArguments(const GComParam& param) {
  // ResolveParamType adds one level for the pointer and one for the SAFEARRAY, so
  // SAFEARRAY(VARIANT)* arrives here with indirection 2, while the array passed by value has 1.
  return param.indirection == 2 && param.vartype == (platform::VT_ARRAY | platform::VT_VARIANT);
}

// The referenced type information of a user type and its attributes,
// released when the scope ends.
class ReferencedType {
 public:
  // A failure at either step leaves attributes_ null, so callers test attributes() before they use
  // the type.
  ReferencedType(platform::ITypeInfo* context, platform::HREFTYPE reference) {
    if (platform::Failed(context->GetRefTypeInfo(reference, info_.Out())) || !info_) return;
    if (platform::Failed(info_->GetTypeAttr(&attributes_))) attributes_ = nullptr;
  }
  ~ReferencedType() {
    // The destructor's body runs before info_ is released, so the type information is still there
    // to take its attributes back.
    if (attributes_) info_->ReleaseTypeAttr(attributes_);
  }
  ReferencedType(const ReferencedType&) = delete;
  ReferencedType& operator=(const ReferencedType&) = delete;

  platform::ITypeInfo* info() const { return info_.get(); }
  const platform::TYPEATTR* attributes() const { return attributes_; }

 private:
  platform::ComPtr<platform::ITypeInfo> info_;
  platform::TYPEATTR* attributes_ = nullptr;
};

}  // namespace

// Adds an interface's members to the table, then calls itself for the interfaces it inherits from.
// Only the first interface loaded gives the class its identity and name; the deeper calls add
// members.
void GComClass::InitMethodsFromTypeInfo(platform::ITypeInfo* info, const platform::TYPEATTR* attributes,
                                        const char* library_name) {
  GTraceScope scope(ThreadTracer(), "GComClass::InitMethods", "progid='%s'", GetProgID().c_str());
  GComClassFinder* finder = GComClassFinder::Get();
  bool first_load = false;
  const GStr iid = ClsidToString(attributes->guid);
  {
    COM_CLASS_HOLD(hold);
    // A blank GUID means that no interface has been loaded yet. The test and SetIdentity share one
    // hold, so two threads cannot both take the first load.
    first_load = GetGuid() == platform::Guid{};
    if (first_load) SetIdentity(iid, attributes->guid);
  }
  if (first_load) {
    // The default value of the key Interface\{iid} is the interface's registered name. "IUnknown"
    // stands in when the key has no such value; without the key the class keeps the interface name
    // it had.
    GRegKey key(platform::HKEY_CLASSES_ROOT, "Interface\\" + iid, false);
    if (key.IsOpen()) {
      const GStr interface_name = key.GetString("", "IUnknown");
      scope.Printf("Interface name is '%s'", interface_name.c_str());
      {
        COM_CLASS_HOLD(hold);
        header_.interface_name = interface_name;
        // The interface name can only raise the flag. A class already marked by its ProgID stays
        // marked, whatever its interface is called.
        if (IsMsxmlName(interface_name)) header_.msxml = 1;
        UpdateChecksum();
        msxml_.store(header_.msxml != 0, std::memory_order_release);
      }
      // InitMethods and the recursive calls pass no library name, so only a caller that names the
      // library registers the class with the finder, as "library::interface".
      if (library_name && finder) {
        finder->AddCOMEntity(GStr::Printf("%s::%s", library_name, interface_name.c_str()), this);
      }
    }
  }
  if (!type_library_ && finder) {
    platform::ComPtr<platform::ITypeLib> library;
    uint32_t index = 0;
    if (!platform::Failed(info->GetContainingTypeLib(library.Out(), &index)) && library) {
      UpdateChecksum();
      refptr<GComTypeLib> entry = finder->FindCOMLibrary(library.get(), nullptr);
      COM_CLASS_HOLD(hold);
      // The finder was called without a hold of its own here, so another thread may have set the
      // library meanwhile. The first one stored is kept.
      if (!type_library_) type_library_ = entry;
      // Set after type_library_, since FindConstant reads this flag without the mutex to decide
      // whether to ask for the library at all.
      has_type_library_.store(type_library_ != nullptr, std::memory_order_release);
    }
  }
  // The identity and the type library are already set at this point. Only the members are left
  // out, and the inherited interfaces with them.
  if (attributes->wTypeFlags & platform::TYPEFLAG_FRESTRICTED) {
    scope.Printf("Interface is flagged as 'restricted'. Ignoring funcs");
    UpdateChecksum();
    return;
  }
  for (uint32_t i = 0; i < attributes->cFuncs; ++i) {
    platform::FUNCDESC* function = nullptr;
    if (platform::Failed(info->GetFuncDesc(i, &function)) || !function) continue;
    if (!(function->wFuncFlags & platform::FUNCFLAG_FRESTRICTED)) AddFunction(info, *function);
    info->ReleaseFuncDesc(function);
  }
  for (uint32_t i = 0; i < attributes->cVars; ++i) {
    platform::VARDESC* variable = nullptr;
    if (platform::Failed(info->GetVarDesc(i, &variable)) || !variable) continue;
    // Only variables reached through IDispatch become properties; constants and the fields of
    // records have other kinds.
    if (!(variable->wVarFlags & platform::VARFLAG_FRESTRICTED) && variable->varkind == platform::VAR_DISPATCH) {
      AddProperty(info, *variable);
    }
    info->ReleaseVarDesc(variable);
  }
  // Bases come after the interface's own members, and AddMethod appends. Where both declare a
  // name, FindMethod therefore meets the derived interface's version first.
  for (uint32_t i = 0; i < attributes->cImplTypes; ++i) {
    scope.Printf("Referencing inherited interface #%d", static_cast<int>(i));
    platform::HREFTYPE reference = 0;
    if (platform::Failed(info->GetRefTypeOfImplType(i, &reference))) continue;
    ReferencedType base(info, reference);
    if (!base.attributes() || (base.attributes()->wTypeFlags & platform::TYPEFLAG_FRESTRICTED)) continue;
    InitMethodsFromTypeInfo(base.info(), base.attributes(), nullptr);
  }
  UpdateChecksum();
}

// Turns a function description into a GComMethod. The loop runs once more than there are
// parameters: the last round, j == count, describes the return value.
void GComClass::AddFunction(platform::ITypeInfo* info, const platform::FUNCDESC& function) {
  const int count = function.cParams;
  MemberNames names(info, function.memid, static_cast<uint32_t>(count) + 1);
  std::vector<GComParam> params(static_cast<size_t>(count));
  GComParam result;
  int retval_position = -1;
  int last_required = -1;
  bool variable = false;
  for (int j = 0; j <= count; ++j) {
    const platform::ELEMDESC& element = j == count ? function.elemdescFunc : function.lprgelemdescParam[j];
    GComParam& record = j == count ? result : params[static_cast<size_t>(j)];
    // Name 0 is the member's, so parameter j has name j + 1. In the last round the index is past
    // the names requested, and the return record gets an empty name.
    record.name = names.At(static_cast<uint32_t>(j) + 1);
    record.indirection = 0;
    record.flags = element.paramdesc.wParamFlags;
    if (j < count) {
      if (record.flags & PARAMFLAG_FRETVAL) retval_position = j;
      // Ends as the position of the last parameter not marked optional, or -1 if there is none.
      if (!(record.flags & PARAMFLAG_FOPT)) last_required = j;
    }
    UpdateChecksum();
    ResolveParamType(info, element.tdesc, &record);
    if (IsVariableArguments(record)) variable = true;
  }
  int optional_count = function.cParamsOpt;
  // Optional parameters after the last required one count, whatever the
  // description's own count says.
  if (optional_count < count - last_required - 1) optional_count = count - last_required - 1;
  // -1 marks a variable argument list, which FindMethod and MethodDeclaration treat specially. The
  // declared parameters are dropped, since they do not describe the arguments a call will pass.
  if (variable) {
    optional_count = -1;
    params.clear();
  }
  refptr<GComMethod> method = new GComMethod(names.At(0));
  method->Define(static_cast<int>(function.invkind), function.memid, optional_count, retval_position,
                 std::move(params), std::move(result));
  AddMethod(method);
}

// Presents a variable as a get without arguments and, unless it is read-only, a put with one, both
// under the same dispatch id. A variable whose name cannot be read is skipped.
void GComClass::AddProperty(platform::ITypeInfo* info, const platform::VARDESC& variable) {
  platform::Bstr wide;
  if (platform::Failed(info->GetDocumentation(variable.memid, wide.Out(), nullptr, nullptr, nullptr))) return;
  const std::string text = platform::AnsiFromBstr(wide.get());
  const GStr name(text.c_str(), text.size());
  GComParam type;
  type.name = name;
  type.flags = variable.elemdescVar.paramdesc.wParamFlags;
  ResolveParamType(info, variable.elemdescVar.tdesc, &type);
  refptr<GComMethod> get = new GComMethod(name);
  // The get receives a copy of type, because the put below needs the record again.
  get->Define(platform::DISPATCH_PROPERTYGET, variable.memid, 0, -1, {}, type);
  AddMethod(get);
  if (variable.wVarFlags & platform::VARFLAG_FREADONLY) return;
  refptr<GComMethod> put = new GComMethod(name);
  put->Define(platform::DISPATCH_PROPERTYPUT, variable.memid, 0, -1, {type});
  AddMethod(put);
}

// Reduces a type description to a VARTYPE and a number of pointer levels. It adds to
// param->indirection and does not reset it, so the caller starts it at 0. BSTR* gives VT_BSTR with
// 1, SAFEARRAY(long)* gives VT_ARRAY | VT_I4 with 2.
void GComClass::ResolveParamType(platform::ITypeInfo* context, const platform::TYPEDESC& type, GComParam* param) {
  const platform::TYPEDESC* reached = &type;
  while (reached->vt == platform::VT_PTR && reached->lptdesc) {
    ++param->indirection;
    reached = reached->lptdesc;
  }
  param->vartype = reached->vt;
  if (reached->vt == platform::VT_SAFEARRAY && reached->lptdesc) {
    ++param->indirection;
    param->vartype = reached->lptdesc->vt | platform::VT_ARRAY;
    return;
  }
  if (reached->vt != platform::VT_USERDEFINED) return;
  ReferencedType referenced(context, reached->hreftype);
  const platform::TYPEATTR* attributes = referenced.attributes();
  // A type that cannot be resolved stays VT_USERDEFINED, as do the kinds not handled below, such
  // as records.
  if (!attributes) return;
  switch (attributes->typekind) {
    case platform::TKIND_ENUM:
      param->vartype = kVarTypeEnum;
      break;
    case platform::TKIND_INTERFACE:
    case platform::TKIND_DISPATCH:
      param->vartype = platform::VT_DISPATCH;
      // An interface that refers to itself gets this class without a search. The test compares
      // pointers, so another object describing the same interface goes to the finder.
      if (referenced.info() == context) {
        param->component_class = this;
      } else if (GComClassFinder* finder = GComClassFinder::Get()) {
        UpdateChecksum();
        param->component_class = finder->FindCOMClassOfType(referenced.info(), attributes);
      }
      break;
    case platform::TKIND_ALIAS:
      // The alias's own type information becomes the context, because a type reference is valid
      // only within the one it came from. Pointer levels inside the alias add to those already
      // counted.
      ResolveParamType(referenced.info(), attributes->tdescAlias, param);
      break;
    default:
      break;
  }
}

refptr<ZenItem> GComClass::FindConstant(const GStr& name) const {
  // Most classes have no library: their property reads skip the mutex.
  if (!has_type_library_.load(std::memory_order_acquire)) return nullptr;
  GComTypeLib* library = GetTypeLib();
  return library ? library->FindConstant(name) : nullptr;
}

// The pointer is borrowed: the class's reference keeps the library, until Clear drops it.
GComTypeLib* GComClass::GetTypeLib() const {
  COM_CLASS_HOLD(hold);
  return type_library_.get();
}

// Files the method under its lower-case name, behind others of that name. member_order_ takes a
// name once, on its first appearance, and so keeps the order of declaration that the map loses.
void GComClass::AddMethod(const refptr<GComMethod>& method) {
  COM_CLASS_HOLD(hold);
  std::vector<refptr<GComMethod>>& named = members_[LowerMemberName(method->GetName())];
  if (named.empty()) member_order_.push_back(LowerMemberName(method->GetName()));
  named.push_back(method);
  ++header_.member_count;
  // The hash is kept up to date by XOR, so that adding a member needs no walk over the table. It
  // must stay equal to what MembersHash computes.
  members_hash_ ^= method->NameHash();
  // The first member with DISPID_VALUE becomes the default. Its hash enters a second time and
  // cancels the first, just as in MembersHash, which starts from the default's hash.
  if (method->GetDispId() == platform::DISPID_VALUE && !default_member_) {
    default_member_ = method;
    header_.default_member = method.get();
    members_hash_ ^= method->NameHash();
  }
  sanity_.Save(&header_, IdentityHash() ^ members_hash_);
}

// Picks the first member of that name which fits the kind and the number of arguments. A kind_mask
// of 0 accepts any kind, an argc of -1 any number. Only a name missing from the table is asked of
// the object; a known name without a fitting member gives null.
refptr<GComMethod> GComClass::FindMethod(platform::IDispatch* object, const GStr& name, int kind_mask, int argc) {
  const std::string lower = LowerMemberName(name);
  COM_CLASS_HOLD(hold);
  const auto found = members_.find(lower);
  if (found == members_.end()) return PrepDispatch(object, name);
  for (const refptr<GComMethod>& method : found->second) {
    method->CheckSanity();
    if (kind_mask != 0 && (kind_mask & method->GetKind()) == 0) continue;
    if (argc == -1) return method;
    const int c = method->GetArgCount();
    const int o = method->GetOptionalCount();
    // With three parameters of which one is optional, calls with 2 or 3 arguments fit. For a
    // variable list o is -1, which asks for at least c + 1 and at most c, so this test never
    // passes and the next one decides.
    if (argc <= c && argc >= c - o) return method;
    if (o == -1 && argc >= c - 1) return method;
  }
  return nullptr;
}

// Asks the object itself for a name that the table lacks. Null means that the object does not know
// the name either; other failures throw S017. The method is not added to the table, so the next
// call asks again.
refptr<GComMethod> GComClass::PrepDispatch(platform::IDispatch* object, const GStr& name) {
  GTraceScope scope(ThreadTracer(), "GComClass::PrepDispatch", "name='%s'", name.c_str());
  COM_CLASS_HOLD(hold);
  platform::Bstr text;
  *text.Out() = platform::BstrFromAnsi(name.view());
  char16_t* names[] = {text.get()};
  platform::DISPID id = platform::DISPID_UNKNOWN;
  const platform::HRESULT result =
      object->GetIDsOfNames(platform::IID_NULL, names, 1, platform::LOCALE_SYSTEM_DEFAULT, &id);
  if (result == platform::Hr(platform::DISP_E_UNKNOWNNAME)) return nullptr;
  if (platform::Failed(result)) ThrowComResultError(17, "winfunc", "GetIDsOfNames", result);
  scope.Printf("Found dispatch ID %d", id);
  refptr<GComMethod> method = new GComMethod(name);
  // The object gives only an id, not what the name stands for, so the method accepts calls, gets
  // and puts alike, and -1 leaves the number of arguments open.
  method->Define(platform::DISPATCH_METHOD | platform::DISPATCH_PROPERTYGET | platform::DISPATCH_PROPERTYPUT, id, -1,
                 -1, {});
  return method;
}

namespace {

// The words of a parameter's in, out and optional flags: "[in,optional]",
// or nothing without any of them.
GStr ParamFlagWords(uint16_t flags) {
  GStr words;
  for (const auto& [flag, word] : {std::pair{PARAMFLAG_FIN, "in"}, std::pair{PARAMFLAG_FOUT, "out"},
                                   std::pair{PARAMFLAG_FOPT, "optional"}}) {
    if (!(flags & flag)) continue;
    words += words.IsEmpty() ? "[" : ",";
    words += word;
  }
  if (!words.IsEmpty()) words += "]";
  return words;
}

// The declared result of a member: its return-value parameter, else its
// return record.
const GComParam& MemberResult(const GComMethod& method) {
  // Relies on GetParam giving null for position -1, the mark of a member without a return-value
  // parameter.
  const GComParam* retval = method.GetParam(method.GetRetvalPosition());
  return retval ? *retval : method.GetResult();
}

// Whether a member is a plain property get (no argument) or put (one).
bool IsPlainProperty(const GComMethod& method) {
  const int kind = method.GetKind();
  const int argc = method.GetArgCount();
  // The kind is compared as a whole, not as a mask, so a member that combines several kinds is not
  // plain. A get that takes an argument, such as an index, is not plain either and is listed among
  // the methods.
  if (kind == platform::DISPATCH_PROPERTYGET) return argc == 0;
  return (kind == platform::DISPATCH_PROPERTYPUT || kind == platform::DISPATCH_PROPERTYPUTREF) && argc == 1;
}

// "<result type> <name>( <type>[in] a, <type>[in,optional] b )": a method's
// declaration; "..." stands for a variable argument list.
GStr MethodDeclaration(const GComMethod& method) {
  GStr text = ParamTypeName(&MemberResult(method));
  text += " ";
  text += method.GetName();
  text += "(";
  const int argc = method.GetArgCount();
  const bool variable = method.GetOptionalCount() == -1;
  for (int i = 0; i < argc; ++i) {
    text += i == 0 ? " " : ", ";
    if (variable && i == argc - 1) {
      text += "...";
      break;
    }
    const GComParam* param = method.GetParam(i);
    text += ParamTypeName(param);
    text += ParamFlagWords(param->flags);
    text += " ";
    text += param->name;
  }
  if (argc > 0) {
    text += " )";
  } else {
    // Without recorded parameters the text ends in "(...)" for a variable list and in "()"
    // otherwise.
    text += variable ? "...)" : ")";
  }
  return text;
}

}  // namespace

// Copies the references while the mutex is held, so that the lists can be built after it is
// released, even if Clear empties the table meanwhile. The order is that of declaration.
std::vector<refptr<GComMethod>> GComClass::CheckedMembers() const {
  COM_CLASS_HOLD(hold);
  std::vector<refptr<GComMethod>> walk;
  walk.reserve(header_.member_count);
  for (const std::string& key : member_order_) {
    // at() throws for an unknown name, so member_order_ and members_ must change together, as they
    // do in AddMethod and Clear.
    for (const refptr<GComMethod>& method : members_.at(key)) {
      method->CheckSanity();
      walk.push_back(method);
    }
  }
  return walk;
}

void GComClass::ListMethods(ZenItem& result, bool detailed) const {
  ClearResult(result);
  result.SetList();
  for (const refptr<GComMethod>& method : CheckedMembers()) {
    if (IsPlainProperty(*method)) continue;
    if (detailed) {
      result.ListAdd(*ZenItem::String(MethodDeclaration(*method)), method->GetName(), false);
    } else {
      result.ListAdd(*ZenItem::String(method->GetName()), GStr(), true);
    }
  }
}

void GComClass::ListProperties(ZenItem& result, bool detailed) const {
  ClearResult(result);
  result.SetList();
  for (const refptr<GComMethod>& method : CheckedMembers()) {
    const int kind = method->GetKind();
    if (kind != platform::DISPATCH_PROPERTYGET && kind != platform::DISPATCH_PROPERTYPUT &&
        kind != platform::DISPATCH_PROPERTYPUTREF) {
      continue;
    }
    if (!detailed) {
      result.ListAdd(*ZenItem::String(method->GetName()), GStr(), true);
      continue;
    }
    // A property with an index is left out of the detailed list; ListMethods shows its
    // declaration. The short list above does name it.
    if (!IsPlainProperty(*method)) continue;
    GStr text;
    if (kind == platform::DISPATCH_PROPERTYGET) {
      // The get's value is what its return-value pointer points to.
      GComParam shown = MemberResult(*method);
      // A return-value parameter that points to a long has indirection 1 and is shown as a plain
      // long. Only the local copy changes, not the method's record.
      if (method->GetParam(method->GetRetvalPosition()) && shown.indirection > 0) --shown.indirection;
      text = ParamTypeName(&shown) + " " + method->GetName();
    } else {
      // A plain put has exactly one argument, the new value, so parameter 0 exists.
      text = method->GetName() + " = " + ParamTypeName(method->GetParam(0));
    }
    result.ListAdd(*ZenItem::String(text), GStr(), true);
  }
}

GStr GComClass::GetInterfaceName() const {
  COM_CLASS_HOLD(hold);
  return header_.interface_name;
}

void GComClass::SetInterfaceName(const GStr& name) {
  COM_CLASS_HOLD(hold);
  header_.interface_name = name;
  UpdateChecksum();
}

// The flag only ever goes up, and a repeated call returns before the checksum is computed again.
void GComClass::SetMSXML() {
  COM_CLASS_HOLD(hold);
  if (header_.msxml) return;
  header_.msxml = 1;
  UpdateChecksum();
  msxml_.store(true, std::memory_order_release);
}

// Drops the library and the member table but keeps the identity, the MSXML flag and
// methods_loaded. A later InitMethods therefore returns at once, and names are resolved through
// PrepDispatch.
void GComClass::Clear() {
  COM_CLASS_HOLD(hold);
  type_library_ = nullptr;
  has_type_library_.store(false, std::memory_order_release);
  members_.clear();
  member_order_.clear();
  default_member_ = nullptr;
  // The header holds a plain pointer to the default member, so it must be cleared along with the
  // reference that kept the member.
  header_.default_member = nullptr;
  header_.member_count = 0;
  UpdateChecksum();
}

// Covers the ProgID, the CLSID and the interface name. Whoever changes one of them must call
// UpdateChecksum before the next check, or the check compares against the old hash.
uint16_t GComClass::IdentityHash() const {
  return TextHash(header_.prog_id) ^ HashBytes(&header_.clsid, sizeof header_.clsid) ^
         TextHash(header_.interface_name);
}

// Recomputes the hash from the whole table. XOR gives the same result in any order, so the map's
// order of iteration does not matter.
uint16_t GComClass::MembersHash() const {
  uint16_t hash = default_member_ ? default_member_->NameHash() : 0;
  for (const auto& [name, methods] : members_) {
    for (const refptr<GComMethod>& method : methods) hash ^= method->NameHash();
  }
  return hash;
}

uint16_t GComClass::HeaderHash() const {
  COM_CLASS_HOLD(hold);
  return IdentityHash() ^ MembersHash();
}

// Computes the member hash anew and saves it with the header. Code that changes header_ calls this
// under the same hold, so that no other thread checks a half-made change.
void GComClass::UpdateChecksum() {
  COM_CLASS_HOLD(hold);
  members_hash_ = MembersHash();
  sanity_.Save(&header_, IdentityHash() ^ members_hash_);
}

// Uses the stored members_hash_ and so stays cheap however many members there are. Summary does
// the full comparison through HeaderHash.
void GComClass::CheckSanity() const {
  COM_CLASS_HOLD(hold);
  sanity_.Verify("GComClass::CheckSanity has FAILED!!!", "GComClass object", this, nullptr, &header_,
                 IdentityHash() ^ members_hash_);
}
