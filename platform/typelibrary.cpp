// The library of a loaded type library: types by index and GUID, the
// library's attributes and texts, and the stores the descriptions use.
#include "platform/typelibrary.h"


namespace platform {

// Answers lookups by index or GUID and hands out pointers into storage the library itself owns.
// Type descriptions share the library's reference count, so a lookup that hands one out adds a
// reference to the library. The reader fills the library through AddType and the New... stores,
// whose elements keep their addresses as more are added.
const Guid IID_ITypeLib = {0x00020402, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

TypeLibrary::~TypeLibrary() {
  // The containers free only the structures, so whatever the variants hold has to be released
  // before they go.
  for (PARAMDESCEX& value : defaults_) VariantClear(&value.varDefaultValue);
  for (VARIANT& value : values_) VariantClear(&value);
}

HRESULT TypeLibrary::QueryInterface(const Guid& iid, void** object) {
  return AnswerInterface(this, iid, {&IID_ITypeLib}, object);
}

HRESULT TypeLibrary::GetTypeInfo(uint32_t index, ITypeInfo** info) {
  if (!info) return Hr(E_INVALIDARG);
  *info = nullptr;
  if (index >= types_.size()) return Hr(TYPE_E_ELEMENTNOTFOUND);
  AddRef();
  *info = types_[index].get();
  return kOk;
}

HRESULT TypeLibrary::GetTypeInfoType(uint32_t index, TYPEKIND* kind) {
  if (!kind) return Hr(E_INVALIDARG);
  if (index >= types_.size()) return Hr(TYPE_E_ELEMENTNOTFOUND);
  *kind = types_[index]->data().attr.typekind;
  return kOk;
}

HRESULT TypeLibrary::GetTypeInfoOfGuid(const Guid& guid, ITypeInfo** info) {
  if (!info) return Hr(E_INVALIDARG);
  *info = nullptr;
  // A null GUID matches nothing; otherwise the search would return the first type that was stored
  // without a GUID.
  if (guid == Guid{}) return Hr(TYPE_E_ELEMENTNOTFOUND);
  for (const auto& type : types_) {
    if (type->data().attr.guid == guid) {
      AddRef();
      *info = type.get();
      return kOk;
    }
  }
  return Hr(TYPE_E_ELEMENTNOTFOUND);
}

HRESULT TypeLibrary::GetLibAttr(TLIBATTR** attributes) {
  if (!attributes) return Hr(E_INVALIDARG);
  *attributes = &attributes_;
  return kOk;
}

HRESULT TypeLibrary::GetDocumentation(int32_t index, BSTR* name, BSTR* doc, uint32_t* help_context,
                                      BSTR* help_file) {
  // Index -1 stands for the library itself. With three types, 0 to 2 go on to the type, while -2
  // and 3 fail.
  if (index < -1 || (index >= 0 && static_cast<size_t>(index) >= types_.size())) {
    return Hr(TYPE_E_ELEMENTNOTFOUND);
  }
  if (index >= 0) return types_[index]->GetDocumentation(MEMBERID_NIL, name, doc, help_context, help_file);
  if (name) *name = BstrFromUtf8(name_);
  if (doc) *doc = BstrFromUtf8(doc_);
  if (help_context) *help_context = 0;
  if (help_file) *help_file = nullptr;
  return kOk;
}

TypeData& TypeLibrary::AddType() {
  // The index is the size before the push, so the first type gets 0. The vector may move its
  // pointers as it grows, but the returned data stays in place.
  types_.push_back(std::make_unique<TypeDescription>(this, static_cast<uint32_t>(types_.size())));
  return types_.back()->data();
}

ELEMDESC* TypeLibrary::NewParams(size_t count) {
  // An empty list still takes an entry in the store, but the caller gets null for it.
  std::vector<ELEMDESC>& params = params_.emplace_back(count);
  return params.empty() ? nullptr : params.data();
}

std::string NameOfWide(const char16_t* text) {
  // The length runs to the first NUL, so a BSTR with an embedded NUL is cut there.
  return text ? Utf8FromBstr(text, std::char_traits<char16_t>::length(text)) : std::string();
}

}  // namespace platform
