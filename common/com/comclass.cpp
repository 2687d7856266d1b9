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
#include "common/cache/cachehost.h"
#include "common/com/combase.h"
#include "common/com/comobj.h"
#include "platform/codepage.h"
#include "platform/com_registry.h"
#include "platform/com_variant.h"

namespace {

// Throws the coded error for a failed class call, naming the class.
[[noreturn]] void ThrowClassError(int number, const GStr& name, platform::HRESULT result) {
  ThrowComResultError(number, "name", name, result);
}

// The interface every instance is asked for.
constexpr char kInterfaceName[] = "IDispatch";
// The source name that class mutex time-outs report.
constexpr char kComClassSource[] = "com";
// How long a class mutex is waited for.
constexpr uint32_t kComClassMutexMs = 30000;

// The lower-case form of a member name (Windows-1252 table).
std::string LowerMemberName(const GStr& name) {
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

size_t GComClass::MemberNameHash::operator()(const std::string& name) const {
  size_t hash = 0;
  for (char c : name) hash = hash * 31 + static_cast<size_t>(static_cast<signed char>(c));
  return hash;
}

GComClass::GComClass(const GStr& name) : GComEntity(name), last_use_(EngineNow()) {
  header_.prog_id = name;
  const std::string lower = LowerMemberName(name);
  header_.msxml = lower.starts_with("msxml") || lower.starts_with("ixml") ? 1 : 0;
  msxml_.store(header_.msxml != 0, std::memory_order_relaxed);
  UpdateChecksum();
}

GStr GComClass::Summary(int64_t now) const {
  {
    // The full walk over the members, which the checks of each use spare.
    COM_CLASS_HOLD(hold);
    sanity_.Verify("GComClass::CheckSanity has FAILED!!!", "GComClass object", this, nullptr, &header_, HeaderHash());
  }
  // The page's own reference is not counted.
  return GStr::Printf("%3d%c%s (%s) (idle for %s)\n", (RefCount() - 1) & 0xFFFF, IsMSXML() ? '*' : ' ',
                      GetName().c_str(), kInterfaceName, FormatDuration(now - last_use_.load()).c_str());
}

void GComClass::ResolveClsid() {
  COM_CLASS_HOLD(hold);
  platform::Guid clsid;
  if (!IsClsidText(header_.prog_id, &clsid)) {
    const platform::Bstr prog_id(header_.prog_id.view());
    const platform::HRESULT result = platform::CLSIDFromProgID(prog_id.get(), &clsid);
    if (platform::Failed(result)) ThrowClassError(9, GetName(), result);
  }
  header_.clsid = clsid;
  UpdateChecksum();
}

refptr<GComObjInstance> GComClass::CreateInstance(uint32_t class_context) {
  GTraceScope scope(ThreadTracer(), "GComClass::CreateInstance", "progid='%s'", GetProgID().c_str());
  last_use_.store(EngineNow());
  platform::ComPtr<platform::IUnknown> object;
  platform::HRESULT result =
      platform::CoCreateInstance(GetClsid(), nullptr, class_context, platform::IID_IUnknown, object.OutVoid());
  if (platform::Failed(result)) ThrowClassError(11, GetName(), result);
  scope.Printf("Finding IDispatch interface");
  platform::ComPtr<platform::IDispatch> automation;
  result = object->QueryInterface(platform::IID_IDispatch, automation.OutVoid());
  if (platform::Failed(result)) ThrowClassError(10, GetName(), result);
  platform::IDispatch* raw = automation.get();
  refptr<GComObjInstance> instance = new GComObjInstance(this, std::move(automation));
  InitMethods(raw);
  return instance;
}

void GComClass::InitMethods(platform::IDispatch* object) {
  GTraceScope scope(ThreadTracer(), "GComClass::InitMethods", "progid='%s'", GetProgID().c_str());
  COM_CLASS_HOLD(hold);
  if (header_.methods_loaded) return;
  header_.methods_loaded = 1;
  uint32_t count = 0;
  const platform::HRESULT result = object->GetTypeInfoCount(&count);
  if (platform::Failed(result) || count != 1) scope.Printf("GetTypeInfoCount returned %d", static_cast<int>(count));
  UpdateChecksum();
}

void GComClass::AddMethod(const refptr<GComMethod>& method) {
  COM_CLASS_HOLD(hold);
  members_[LowerMemberName(method->GetName())].push_back(method);
  ++header_.member_count;
  members_hash_ ^= method->NameHash();
  if (method->GetDispId() == platform::DISPID_VALUE && !default_member_) {
    default_member_ = method;
    header_.default_member = method.get();
    members_hash_ ^= method->NameHash();
  }
  sanity_.Save(&header_, IdentityHash() ^ members_hash_);
}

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
    if (argc <= c && argc >= c - o) return method;
    if (o == -1 && argc >= c - 1) return method;
  }
  return nullptr;
}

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
  method->Define(platform::DISPATCH_METHOD | platform::DISPATCH_PROPERTYGET | platform::DISPATCH_PROPERTYPUT, id, -1,
                 -1, {});
  return method;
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

void GComClass::SetMSXML() {
  COM_CLASS_HOLD(hold);
  if (header_.msxml) return;
  header_.msxml = 1;
  UpdateChecksum();
  msxml_.store(true, std::memory_order_release);
}

void GComClass::Clear() {
  COM_CLASS_HOLD(hold);
  members_.clear();
  default_member_ = nullptr;
  header_.default_member = nullptr;
  header_.member_count = 0;
  UpdateChecksum();
}

uint16_t GComClass::IdentityHash() const {
  return TextHash(header_.prog_id) ^ HashBytes(&header_.clsid, sizeof header_.clsid) ^
         TextHash(header_.interface_name);
}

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

void GComClass::UpdateChecksum() {
  COM_CLASS_HOLD(hold);
  members_hash_ = MembersHash();
  sanity_.Save(&header_, IdentityHash() ^ members_hash_);
}

void GComClass::CheckSanity() const {
  COM_CLASS_HOLD(hold);
  sanity_.Verify("GComClass::CheckSanity has FAILED!!!", "GComClass object", this, nullptr, &header_,
                 IdentityHash() ^ members_hash_);
}
