// A type library written as a table for the tests: types, functions,
// parameters and variables given as rows, answered through ITypeLib and
// ITypeInfo, so that the class loader meets every shape of description
// (restricted bases, optional counts, safe arrays, aliases, enumerations)
// without a library file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/com_variant.h"
#include "platform/typeinfo.h"

namespace comtest {

// A type text: a base name ("long", "BSTR", "VARIANT", "IDispatch", ...) or
// the name of a type of the table, then one "*" per pointer level;
// "SAFEARRAY(<type>)" is a safe array.
struct ParamRow {
  std::string name;
  std::string type;
  uint16_t flags = 0;
};

struct FunctionRow {
  std::string name;
  platform::INVOKEKIND kind = platform::INVOKE_FUNC;
  platform::MEMBERID id = 0;
  std::vector<ParamRow> params;
  std::string result = "void";
  int16_t optional_count = 0;
  uint16_t flags = 0;
};

// A dispatch property (VAR_DISPATCH) or an enumeration's constant
// (VAR_CONST, value).
struct VariableRow {
  std::string name;
  platform::MEMBERID id = 0;
  std::string type = "long";
  uint16_t flags = 0;
  int32_t value = 0;
};

struct TypeRow {
  std::string name;
  platform::TYPEKIND kind = platform::TKIND_DISPATCH;
  std::string guid;
  uint16_t flags = 0;
  // The types it inherits (names of the table).
  std::vector<std::string> bases;
  std::vector<FunctionRow> functions;
  std::vector<VariableRow> variables;
  // What an alias stands for.
  std::string alias;
};

// Rows written positionally. A constant's member id is its value.
TypeRow Enum(const std::string& name, std::vector<VariableRow> constants);
TypeRow Alias(const std::string& name, const std::string& type);
TypeRow Interface(const std::string& name, const std::string& guid, uint16_t flags, std::vector<std::string> bases,
                  std::vector<FunctionRow> functions, std::vector<VariableRow> properties = {});
FunctionRow Function(const std::string& name, platform::INVOKEKIND kind, platform::MEMBERID id,
                     std::vector<ParamRow> params, int16_t optional_count = 0, uint16_t flags = 0);
VariableRow Constant(const std::string& name, int32_t value);
VariableRow Property(const std::string& name, platform::MEMBERID id, const std::string& type, uint16_t flags);

// A new library of the rows with one reference; its types answer
// GetContainingTypeLib unless contained is false.
platform::ITypeLib* MakeTableTypeLib(const std::string& guid, std::vector<TypeRow> types, bool contained = true);

// Type information index of the library, with one reference.
platform::ITypeInfo* TableTypeInfo(platform::ITypeLib* library, uint32_t index);

// The sample library of the tests and the IIDs of its interfaces.
inline constexpr char kShapeLibraryGuid[] = "{0A0B0C0D-0000-4000-8000-000000000001}";
inline constexpr char kShapeIid[] = "{0A0B0C0D-0000-4000-8000-000000000010}";
inline constexpr char kPenIid[] = "{0A0B0C0D-0000-4000-8000-000000000014}";
// Its index of IShape.
inline constexpr uint32_t kShapeIndex = 8;

// A library with every shape the loader meets: two enumerations sharing a
// name (Color: Red 1, Green 2; Shade: red 7), an alias chain (Handle is
// Size*, Size is long), a restricted base (IHidden) with a base of its own
// (IRoot), a restricted function (Skip), a variable argument list
// (Format), optional parameters described with too small a count (Fill),
// [out,retval] results, a default member (Item), a name entered through a
// base and again (Name), read-only and writable properties (Height, Width)
// and interface-typed parameters (itself, Parent, and IPen, Pen).
std::vector<TypeRow> ShapeLibrary();

// An automation object that describes itself through the given number of
// type informations, each of them IShape of the library; every Invoke
// answers the long 99 and is counted.
class TypedAutomation final : public platform::DispatchWithoutTypeInfo {
 public:
  // A new object with one reference; library may be null with count 0.
  TypedAutomation(platform::ITypeLib* library, uint32_t count);
  ~TypedAutomation();
  platform::HRESULT QueryInterface(const platform::Guid& iid, void** object) override;
  uint32_t AddRef() override { return count_.Add(); }
  uint32_t Release() override { return platform::ReleaseCounted(this, count_); }
  platform::HRESULT GetTypeInfoCount(uint32_t* count) override;
  platform::HRESULT GetTypeInfo(uint32_t index, platform::LCID locale, platform::ITypeInfo** info) override;
  platform::HRESULT Invoke(platform::DISPID member, const platform::Guid& iid, platform::LCID locale, uint16_t flags,
                           platform::DISPPARAMS* params, platform::VARIANT* result, platform::EXCEPINFO* excep_info,
                           uint32_t* arg_error) override;

  int invokes() const { return invokes_; }

 private:
  platform::ComRefCount count_;
  platform::ITypeLib* library_;
  uint32_t count_of_infos_;
  int invokes_ = 0;
};

}  // namespace comtest
