// Fuzzes the type-library reader: the bytes are read as a library, which
// either fails with a TYPE_E_ code and no library, or gives a library whose
// every type's attributes, functions (with their parameter and result types
// followed to the end, aliases through their references), variables, names
// and implemented types can be read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "platform/typeinfo.h"

namespace {

using platform::ComPtr;

// Follows a type to its end: pointers and arrays, then the referenced
// type, and an alias's own type (at most as deep as the library is long,
// since the reader refuses cycles).
void WalkType(platform::ITypeInfo* context, const platform::TYPEDESC& type, uint32_t budget) {
  const platform::TYPEDESC* at = &type;
  while (at->vt == platform::VT_PTR || at->vt == platform::VT_SAFEARRAY) at = at->lptdesc;
  if (at->vt != platform::VT_USERDEFINED) return;
  if (budget == 0) std::abort();
  ComPtr<platform::ITypeInfo> target;
  if (context->GetRefTypeInfo(at->hreftype, target.Out()) != platform::kOk) std::abort();
  platform::TYPEATTR* attr = nullptr;
  target->GetTypeAttr(&attr);
  if (attr->typekind == platform::TKIND_ALIAS) WalkType(target.get(), attr->tdescAlias, budget - 1);
  target->ReleaseTypeAttr(attr);
}

void WalkInfo(platform::ITypeInfo* info, uint32_t types) {
  platform::TYPEATTR* attr = nullptr;
  if (info->GetTypeAttr(&attr) != platform::kOk) std::abort();
  for (uint32_t i = 0; i < attr->cFuncs; ++i) {
    platform::FUNCDESC* func = nullptr;
    if (info->GetFuncDesc(i, &func) != platform::kOk) std::abort();
    WalkType(info, func->elemdescFunc.tdesc, types);
    for (int16_t p = 0; p < func->cParams; ++p) WalkType(info, func->lprgelemdescParam[p].tdesc, types);
    platform::BSTR names[4] = {};
    uint32_t count = 0;
    if (info->GetNames(func->memid, names, 4, &count) != platform::kOk || count == 0) std::abort();
    for (uint32_t n = 0; n < count; ++n) platform::SysFreeString(names[n]);
    info->ReleaseFuncDesc(func);
  }
  for (uint32_t i = 0; i < attr->cVars; ++i) {
    platform::VARDESC* var = nullptr;
    if (info->GetVarDesc(i, &var) != platform::kOk) std::abort();
    WalkType(info, var->elemdescVar.tdesc, types);
    platform::Bstr name;
    if (info->GetDocumentation(var->memid, name.Out(), nullptr, nullptr, nullptr) != platform::kOk) std::abort();
    info->ReleaseVarDesc(var);
  }
  for (uint32_t i = 0; i < attr->cImplTypes; ++i) {
    platform::HREFTYPE reference = 0;
    ComPtr<platform::ITypeInfo> base;
    if (info->GetRefTypeOfImplType(i, &reference) != platform::kOk ||
        info->GetRefTypeInfo(reference, base.Out()) != platform::kOk) {
      std::abort();
    }
  }
  info->ReleaseTypeAttr(attr);
}

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  ComPtr<platform::ITypeLib> library;
  const platform::HRESULT result =
      platform::LoadTypeLibFromXml(std::string_view(reinterpret_cast<const char*>(data), size), library.Out());
  if (result != platform::kOk) {
    if ((static_cast<uint32_t>(result) & 0xFFFF0000u) != 0x80020000u || library) std::abort();
    return 0;
  }
  const uint32_t types = library->GetTypeInfoCount();
  for (uint32_t i = 0; i < types; ++i) {
    ComPtr<platform::ITypeInfo> info;
    if (library->GetTypeInfo(i, info.Out()) != platform::kOk) std::abort();
    WalkInfo(info.get(), types);
  }
  return 0;
}
