// The type library behind LoadTypeLib: what the XML reader makes of a
// library (every type's descriptions, built once and handed out as they
// are stored) and the ITypeLib over it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/typedescription.h"
#include "platform/typeinfo.h"

namespace platform {

// A loaded library; its type descriptions share its reference count.
class TypeLibrary final : public ITypeLib {
 public:
  // A new empty library with one reference.
  static TypeLibrary* Create() { return new TypeLibrary; }
  // Frees the default and constant values; the last Release deletes.
  ~TypeLibrary();

  HRESULT QueryInterface(const Guid& iid, void** object) override;
  uint32_t AddRef() override { return count_.Add(); }
  uint32_t Release() override { return ReleaseCounted(this, count_); }

  uint32_t GetTypeInfoCount() override { return static_cast<uint32_t>(types_.size()); }
  HRESULT GetTypeInfo(uint32_t index, ITypeInfo** info) override;
  HRESULT GetTypeInfoType(uint32_t index, TYPEKIND* kind) override;
  HRESULT GetTypeInfoOfGuid(const Guid& guid, ITypeInfo** info) override;
  HRESULT GetLibAttr(TLIBATTR** attributes) override;
  void ReleaseTLibAttr(TLIBATTR*) override {}
  HRESULT GetDocumentation(int32_t index, BSTR* name, BSTR* doc, uint32_t* help_context, BSTR* help_file) override;

  // What the reader fills in.
  TLIBATTR& attributes() { return attributes_; }
  std::string& name() { return name_; }
  std::string& doc() { return doc_; }
  // Adds a type and gives its data; its index is the order of the calls.
  TypeData& AddType();
  TypeData& type(size_t index) { return types_[index]->data(); }
  size_t type_count() const { return types_.size(); }
  // Stable storage for the type chains, parameter lists, default values
  // and constant values the descriptions point at.
  TYPEDESC* NewTypeDesc() { return &type_descs_.emplace_back(); }
  ELEMDESC* NewParams(size_t count);
  PARAMDESCEX* NewDefault() { return &defaults_.emplace_back(); }
  VARIANT* NewValue() { return &values_.emplace_back(); }

 private:
  TypeLibrary() = default;

  ComRefCount count_;
  TLIBATTR attributes_{};
  std::string name_;
  std::string doc_;
  std::vector<std::unique_ptr<TypeDescription>> types_;
  std::deque<TYPEDESC> type_descs_;
  std::deque<std::vector<ELEMDESC>> params_;
  std::deque<PARAMDESCEX> defaults_;
  std::deque<VARIANT> values_;
};

// Reads the XML form of a library (see platform/typeinfo.h): S_OK and a new
// library with one reference, or a TYPE_E_ code.
HRESULT ReadTypeLibXml(std::string_view xml, TypeLibrary** library);

// A name given as UTF-16 (a BSTR or a NUL-terminated text) as UTF-8.
std::string NameOfWide(const char16_t* text);

}  // namespace platform
