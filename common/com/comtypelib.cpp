// Type libraries of the COM cache: their constants and the loading of
// their interfaces into class entries.
#include "common/com/comtypelib.h"

#include <chrono>

#include "common/base/codecs.h"
#include "common/base/gassert.h"
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/cache/cachehost.h"
#include "common/com/combase.h"
#include "common/com/comclass.h"
#include "common/com/comclassfinder.h"
#include "common/funcs/funcframe.h"
#include "platform/com_variant.h"

namespace {

// The source name that library mutex time-outs report.
constexpr char kTypeLibSource[] = "combase";
// How long a library's mutex is waited for.
constexpr uint32_t kTypeLibMutexMs = 30000;

// The type information of a library and its attributes, released when the
// scope ends.
class HeldTypeInfo {
 public:
  HeldTypeInfo() = default;
  ~HeldTypeInfo() {
    // The attributes go back to the type information that gave them. info_ is a member, so it is
    // released only after this body has run.
    if (attributes_) info_->ReleaseTypeAttr(attributes_);
  }
  // A copy would release the same attributes a second time.
  HeldTypeInfo(const HeldTypeInfo&) = delete;
  HeldTypeInfo& operator=(const HeldTypeInfo&) = delete;

  // Takes type information i of the library: S017 when it cannot be had.
  void FromLibrary(platform::ITypeLib* library, uint32_t index) {
    const platform::HRESULT result = library->GetTypeInfo(index, info_.Out());
    if (platform::Failed(result)) ThrowComResultError(17, "winfunc", "ITypeLib::GetTypeInfo", result);
    // The outcome is not checked here: a type whose attributes cannot be read leaves attributes()
    // null, and Init passes over it.
    ReadAttributes();
  }
  // Takes the type an inherited-type slot refers to; false when it cannot.
  bool FromImplType(platform::ITypeInfo* info, uint32_t index) {
    platform::HREFTYPE reference = 0;
    if (platform::Failed(info->GetRefTypeOfImplType(index, &reference))) return false;
    if (platform::Failed(info->GetRefTypeInfo(reference, info_.Out()))) return false;
    return ReadAttributes();
  }

  // Both pointers are borrowed and end with this holder.
  platform::ITypeInfo* info() const { return info_.get(); }
  const platform::TYPEATTR* attributes() const { return attributes_; }

 private:
  bool ReadAttributes() {
    // Resetting the pointer after a failure keeps the destructor from releasing attributes that
    // were never obtained.
    if (!info_ || platform::Failed(info_->GetTypeAttr(&attributes_))) attributes_ = nullptr;
    return attributes_ != nullptr;
  }

  platform::ComPtr<platform::ITypeInfo> info_;
  platform::TYPEATTR* attributes_ = nullptr;
};

bool IsInterfaceKind(const platform::TYPEATTR* attributes) {
  // Null counts as no interface, so the second pass of Init can hand over attributes without
  // testing them first.
  return attributes &&
         (attributes->typekind == platform::TKIND_INTERFACE || attributes->typekind == platform::TKIND_DISPATCH);
}

}  // namespace

// A hold of the library mutex that raises W002 when the wait times out.
#define COM_TYPELIB_HOLD(hold)                          \
  GTimedMutex::GLock hold(mutex_, kTypeLibMutexMs);   \
  if (!hold.IsHeld()) ThrowLockTimeout(kTypeLibSource, __LINE__)

GComTypeLib::GComTypeLib(const GStr& name, const platform::Guid& guid) : GComEntity(name) {
  SetIdentity(name, guid);
}

GComTypeLib::~GComTypeLib() = default;

void GComTypeLib::Init(platform::ITypeLib* library, const char* alias) {
  GTraceScope scope(ThreadTracer(), "GComTypeLib::Init");
  // However Init ends, the callers waiting for the library go on.
  struct Loaded {
    // Declared before the mutex hold, so it is destroyed after it: waiters are woken once mutex_
    // is free, and also when the hold itself times out or a type raises S017.
    GComTypeLib* library;
    ~Loaded() {
      {
        // Setting the flag under the waiters' lock closes the gap between a waiter's test and its
        // sleep, in which the notification would be lost.
        std::lock_guard<std::mutex> hold(library->loaded_lock_);
        library->loaded_ = true;
      }
      library->loaded_changed_.notify_all();
    }
  } loaded{this};
  // Held over both passes. LoadEnum takes mutex_ again on this thread, so the lock has to admit
  // its own holder.
  COM_TYPELIB_HOLD(hold);
  GComClassFinder* finder = GComClassFinder::Get();
  const uint32_t count = library->GetTypeInfoCount();
  scope.Printf("Found %d typeinfos", static_cast<int>(count));
  for (uint32_t i = 0; i < count; ++i) {
    HeldTypeInfo type;
    type.FromLibrary(library, i);
    if (!type.attributes()) continue;
    if (type.attributes()->typekind == platform::TKIND_ENUM) {
      LoadEnum(type.info(), type.attributes());
    } else if (IsInterfaceKind(type.attributes()) && finder) {
      // The returned entry is dropped here; the second pass asks for it again by the same GUID
      // text.
      finder->FindCOMClass(ClsidToString(type.attributes()->guid), nullptr, nullptr);
    }
  }
  // Without a finder the enumerations' constants are still entered, but no class is filled.
  if (!finder) return;
  for (uint32_t i = 0; i < count; ++i) {
    HeldTypeInfo type;
    type.FromLibrary(library, i);
    if (!IsInterfaceKind(type.attributes())) continue;
    refptr<GComClass> entry = finder->FindCOMClass(ClsidToString(type.attributes()->guid), nullptr, nullptr);
    // The attributes are released when this iteration ends, so the class entry must not keep the
    // pointer.
    entry->InitMethodsFromTypeInfo(type.info(), type.attributes(), alias);
  }
}

void GComTypeLib::AwaitLoaded() const {
  std::unique_lock<std::mutex> hold(loaded_lock_);
  // The predicate returns at once when loading has already ended and goes back to sleep after a
  // spurious wake-up. It does not tell success from failure: after a failed Init the caller may
  // meet only part of the constants.
  if (!loaded_changed_.wait_for(hold, std::chrono::milliseconds(kTypeLibMutexMs), [this] { return loaded_; })) {
    ThrowLockTimeout(kTypeLibSource, __LINE__);
  }
}

void GComTypeLib::LoadEnum(platform::ITypeInfo* info, const platform::TYPEATTR* attributes) {
  if (attributes->wTypeFlags & platform::TYPEFLAG_FRESTRICTED) return;
  {
    // The block ends this hold before the inherited types are visited, since each nested call
    // takes its own.
    COM_TYPELIB_HOLD(hold);
    for (uint32_t i = 0; i < attributes->cVars; ++i) {
      platform::VARDESC* variable = nullptr;
      // A variable that cannot be described is skipped and the rest of the enumeration still
      // loads.
      if (platform::Failed(info->GetVarDesc(i, &variable)) || !variable) continue;
      if (variable->varkind == platform::VAR_CONST && !(variable->wVarFlags & platform::VARFLAG_FRESTRICTED)) {
        platform::Bstr name;
        if (!platform::Failed(info->GetDocumentation(variable->memid, name.Out(), nullptr, nullptr, nullptr))) {
          const std::string text = platform::AnsiFromBstr(name.get());
          GStr key(text.c_str(), text.size());
          key.MakeUpper();
          // A constant without a convertible value is still entered, with an empty ZenItemData, so
          // its name remains known.
          refptr<ZenItemData> value = variable->lpvarValue ? VariantToValue(*variable->lpvarValue, false) : nullptr;
          refptr<ZenItem> item = new ZenItem(value ? value.get() : new ZenItemData());
          if (!constants_) constants_ = std::make_unique<StringHashMap<refptr<GVarNode>>>();
          // A name already there keeps its place and takes the later value.
          constants_->Set(key, new GVarNode(key, item.get()));
        }
      }
      // Reached for filtered and unnamed variables too, because each description obtained must be
      // given back to the type information.
      info->ReleaseVarDesc(variable);
    }
  }
  // Inherited types come after the enumeration's own constants, so they win for a shared name:
  // with A = 1 here and A = 2 in a base, the table ends with 2.
  for (uint32_t j = 0; j < attributes->cImplTypes; ++j) {
    HeldTypeInfo base;
    if (!base.FromImplType(info, j)) continue;
    LoadEnum(base.info(), base.attributes());
  }
}

refptr<ZenItem> GComTypeLib::FindConstant(const GStr& name) const {
  // MakeUpper works in place, so a copy is changed: "Red" is looked up as "RED", the form LoadEnum
  // stored.
  GStr key = name;
  key.MakeUpper();
  COM_TYPELIB_HOLD(hold);
  if (!constants_) return nullptr;
  const refptr<GVarNode>* node = constants_->Find(key.view());
  // The counted result is built before the hold ends, so the item survives a Clear on another
  // thread.
  return node ? (*node)->GetItem() : nullptr;
}

void GComTypeLib::ListConstants(ZenItem& result, bool with_values) const {
  ClearResult(result);
  // Made a list before the table is tested, so a library without constants gives an empty list.
  result.SetList();
  COM_TYPELIB_HOLD(hold);
  if (!constants_) return;
  constants_->ForEach([&](const GStr& key, const refptr<GVarNode>& node) {
    GStr text = key;
    if (with_values) {
      text += " = ";
      // An undefined value adds nothing, leaving the text as "NAME = ".
      if (node->GetItem()->Type() != ZEN_UNDEF) text += node->GetItem()->GetCStr();
    }
    result.ListAdd(*ZenItem::String(text), GStr(), true);
  });
}

int GComTypeLib::ConstantCount() const {
  COM_TYPELIB_HOLD(hold);
  return constants_ ? static_cast<int>(constants_->Count()) : 0;
}

// The count is reduced by one and cut to 16 bits: 3 references print as "  2". ConstantCount takes
// the mutex, so even this text can raise W002.
GStr GComTypeLib::Summary(int64_t) const {
  // The page's own reference is not counted.
  return GStr::Printf("%3d %s (type library with %d enums)\n", (RefCount() - 1) & 0xFFFF, GetName().c_str(),
                      ConstantCount());
}

void GComTypeLib::Clear() {
  COM_TYPELIB_HOLD(hold);
  // Only the entries go. The table stays for later constants, and loaded_ stays set, so
  // AwaitLoaded still returns at once after a finished Init.
  if (constants_) constants_->Clear();
}
