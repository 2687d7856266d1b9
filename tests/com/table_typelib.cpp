// The table type library of the tests: descriptions built once from the
// rows, handed out by pointer and never freed before the library.
#include "tests/com/table_typelib.h"

#include <deque>
#include <stdexcept>
#include <utility>

#include "common/base/codecs.h"
#include "platform/com_variant.h"

namespace comtest {
namespace {

// The VT_ codes of the base type names.
const std::pair<const char*, platform::VARTYPE> kBaseTypes[] = {
    {"short", platform::VT_I2},      {"long", platform::VT_I4},         {"float", platform::VT_R4},
    {"double", platform::VT_R8},     {"currency", platform::VT_CY},     {"DATE", platform::VT_DATE},
    {"BSTR", platform::VT_BSTR},     {"IDispatch", platform::VT_DISPATCH}, {"SCODE", platform::VT_ERROR},
    {"VARIANT_BOOL", platform::VT_BOOL}, {"VARIANT", platform::VT_VARIANT}, {"IUnknown", platform::VT_UNKNOWN},
    {"int", platform::VT_INT},       {"void", platform::VT_VOID},       {"HRESULT", platform::VT_HRESULT},
};

// Declared ahead because each class uses the other: a type holds a pointer to its library, and the
// library makes and owns its types. The type's methods that call into the library are therefore
// defined below it.
class TableLibrary;

// One type of a table library; its references are the library's.
class TableType final : public platform::ITypeInfo {
 public:
  // The type is empty until Build runs; the library's constructor makes all of its types first and
  // fills them afterwards.
  TableType(TableLibrary* library, uint32_t index) : library_(library), index_(index) {}

  platform::HRESULT QueryInterface(const platform::Guid& iid, void** object) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  // Hands out the address of a member, so nothing is allocated and the matching release has
  // nothing to do. The pointer holds as long as the library lives.
  platform::HRESULT GetTypeAttr(platform::TYPEATTR** attributes) override {
    *attributes = &attributes_;
    return platform::kOk;
  }
  void ReleaseTypeAttr(platform::TYPEATTR*) override {}
  // The index is the function's position in the row, not its member id. The vector no longer grows
  // once Build is done, so the address handed out stays valid.
  platform::HRESULT GetFuncDesc(uint32_t index, platform::FUNCDESC** description) override {
    if (index >= functions_.size()) return platform::Hr(platform::TYPE_E_ELEMENTNOTFOUND);
    *description = &functions_[index];
    return platform::kOk;
  }
  void ReleaseFuncDesc(platform::FUNCDESC*) override {}
  platform::HRESULT GetVarDesc(uint32_t index, platform::VARDESC** description) override {
    if (index >= variables_.size()) return platform::Hr(platform::TYPE_E_ELEMENTNOTFOUND);
    *description = &variables_[index];
    return platform::kOk;
  }
  void ReleaseVarDesc(platform::VARDESC*) override {}
  // Writes the member's own name first, then its parameter names, up to max_names. For "Add" of
  // IShape (id 1) and room for two, the result is "Add", "a" and a count of 2. The caller owns the
  // strings. An unknown id leaves the count at 0.
  platform::HRESULT GetNames(platform::MEMBERID member, platform::BSTR* names, uint32_t max_names,
                             uint32_t* count) override {
    *count = 0;
    for (const std::vector<std::string>& row : member_names_) {
      // The distance from the first row is this row's index, and ids_ holds the member's id at the
      // same index.
      if (row.empty() || ids_[&row - member_names_.data()] != member) continue;
      for (const std::string& name : row) {
        if (*count == max_names) break;
        names[(*count)++] = platform::BstrFromUtf8(name);
      }
      return platform::kOk;
    }
    return platform::Hr(platform::TYPE_E_ELEMENTNOTFOUND);
  }
  // MEMBERID_NIL asks for the type's own name, other ids for a member's. A caller that passes a
  // null name only learns whether the id exists.
  platform::HRESULT GetDocumentation(platform::MEMBERID member, platform::BSTR* name, platform::BSTR*, uint32_t*,
                                     platform::BSTR*) override {
    if (member == platform::MEMBERID_NIL) {
      if (name) *name = platform::BstrFromUtf8(type_name_);
      return platform::kOk;
    }
    for (size_t i = 0; i < ids_.size(); ++i) {
      if (ids_[i] != member) continue;
      // Build puts the member's name at the front of each row, so front() has something to return.
      if (name) *name = platform::BstrFromUtf8(member_names_[i].front());
      return platform::kOk;
    }
    return platform::Hr(platform::TYPE_E_ELEMENTNOTFOUND);
  }
  // A reference is the base type's index in the library. IShape lists IBase and IHidden, so index
  // 1 gives 5, which GetRefTypeInfo turns into IHidden.
  platform::HRESULT GetRefTypeOfImplType(uint32_t index, platform::HREFTYPE* reference) override {
    if (index >= bases_.size()) return platform::Hr(platform::TYPE_E_ELEMENTNOTFOUND);
    *reference = bases_[index];
    return platform::kOk;
  }
  platform::HRESULT GetImplTypeFlags(uint32_t, int32_t* flags) override {
    *flags = 0;
    return platform::kOk;
  }
  platform::HRESULT GetRefTypeInfo(platform::HREFTYPE reference, platform::ITypeInfo** info) override;
  platform::HRESULT GetContainingTypeLib(platform::ITypeLib** library, uint32_t* index) override;
  platform::HRESULT GetIDsOfNames(char16_t**, uint32_t, platform::MEMBERID*) override {
    return platform::Hr(platform::E_NOTIMPL);
  }
  platform::HRESULT Invoke(void*, platform::MEMBERID, uint16_t, platform::DISPPARAMS*, platform::VARIANT*,
                           platform::EXCEPINFO*, uint32_t*) override {
    return platform::Hr(platform::E_NOTIMPL);
  }

  // Fills the descriptions from the row; type names resolve through the
  // library.
  void Build(const TypeRow& row);

 private:
  // A type description of a type text, kept in the pool.
  platform::TYPEDESC Parse(const std::string& text);

  // Not counted: the library owns this object, and a counted pointer back would keep both alive
  // for good.
  TableLibrary* library_;
  uint32_t index_;
  std::string type_name_;
  platform::TYPEATTR attributes_ = {};
  // Growth during Build may move these descriptions, which does no harm: the parameter arrays and
  // types they point to live in params_ and pool_.
  std::vector<platform::FUNCDESC> functions_;
  std::vector<platform::VARDESC> variables_;
  std::vector<platform::HREFTYPE> bases_;
  // Per member (functions, then variables): its id and its names.
  std::vector<platform::MEMBERID> ids_;
  std::vector<std::vector<std::string>> member_names_;
  // The targets of lptdesc pointers. A deque leaves existing elements in place on push_back; a
  // vector would move them and leave those pointers dangling.
  std::deque<platform::TYPEDESC> pool_;
  // One parameter array per function, empty ones included. The descriptions point into these
  // arrays, so they must not change after Build.
  std::deque<std::vector<platform::ELEMDESC>> params_;
  // The values of enum constants, in a deque because lpvarValue points at them.
  std::deque<platform::VARIANT> values_;
};

// The library of the rows: owns its types.
class TableLibrary final : public platform::ITypeLib {
 public:
  // Works in two passes, since Build looks type names up through IndexOf, which reads rows_. With
  // all rows in place first, a type may name itself, as IShape does in "Parent", or one that comes
  // later. An unknown name throws out of this constructor.
  TableLibrary(const std::string& guid, std::vector<TypeRow> rows, bool contained) : contained_(contained) {
    GuidFromString(guid.c_str(), &attributes_.guid);
    for (size_t i = 0; i < rows.size(); ++i) types_.push_back(std::make_unique<TableType>(this, i));
    rows_ = std::move(rows);
    for (size_t i = 0; i < rows_.size(); ++i) types_[i]->Build(rows_[i]);
  }

  platform::HRESULT QueryInterface(const platform::Guid& iid, void** object) override {
    if (iid != platform::IID_IUnknown && iid != platform::IID_ITypeLib) return platform::Hr(platform::E_NOINTERFACE);
    AddRef();
    *object = static_cast<platform::ITypeLib*>(this);
    return platform::kOk;
  }
  // This one count serves the library and all its types, whose AddRef and Release forward here.
  uint32_t AddRef() override { return count_.Add(); }
  uint32_t Release() override { return platform::ReleaseCounted(this, count_); }

  uint32_t GetTypeInfoCount() override { return static_cast<uint32_t>(types_.size()); }
  platform::HRESULT GetTypeInfo(uint32_t index, platform::ITypeInfo** info) override {
    if (index >= types_.size()) return platform::Hr(platform::TYPE_E_ELEMENTNOTFOUND);
    types_[index]->AddRef();
    *info = types_[index].get();
    return platform::kOk;
  }
  platform::HRESULT GetTypeInfoType(uint32_t index, platform::TYPEKIND* kind) override {
    if (index >= rows_.size()) return platform::Hr(platform::TYPE_E_ELEMENTNOTFOUND);
    *kind = rows_[index].kind;
    return platform::kOk;
  }
  platform::HRESULT GetTypeInfoOfGuid(const platform::Guid&, platform::ITypeInfo**) override {
    return platform::Hr(platform::E_NOTIMPL);
  }
  platform::HRESULT GetLibAttr(platform::TLIBATTR** attributes) override {
    *attributes = &attributes_;
    return platform::kOk;
  }
  void ReleaseTLibAttr(platform::TLIBATTR*) override {}
  platform::HRESULT GetDocumentation(int32_t, platform::BSTR*, platform::BSTR*, uint32_t*, platform::BSTR*) override {
    return platform::Hr(platform::E_NOTIMPL);
  }

  // The index of the type of that name.
  platform::HREFTYPE IndexOf(const std::string& name) const {
    // Names match exactly, including case, and the first of two equal names wins.
    for (size_t i = 0; i < rows_.size(); ++i) {
      if (rows_[i].name == name) return static_cast<platform::HREFTYPE>(i);
    }
    // A misspelled type name in a row stops the building of the library instead of yielding a
    // wrong reference.
    throw std::invalid_argument("no type " + name);
  }
  // Gives a plain pointer without counting it; a caller that passes it on must call AddRef first.
  TableType* Type(platform::HREFTYPE index) const { return index < types_.size() ? types_[index].get() : nullptr; }
  bool contained() const { return contained_; }

 private:
  platform::ComRefCount count_;
  platform::TLIBATTR attributes_ = {};
  // Kept after Build for IndexOf and GetTypeInfoType. Row i describes type i, so both vectors must
  // keep the same order.
  std::vector<TypeRow> rows_;
  // Held by pointer, so that a type keeps its address while this vector grows.
  std::vector<std::unique_ptr<TableType>> types_;
  bool contained_;
};

platform::HRESULT TableType::QueryInterface(const platform::Guid& iid, void** object) {
  if (iid != platform::IID_IUnknown && iid != platform::IID_ITypeInfo) return platform::Hr(platform::E_NOINTERFACE);
  AddRef();
  *object = static_cast<platform::ITypeInfo*>(this);
  return platform::kOk;
}

// Holding a type keeps the whole library alive, and with it each type that a reference can lead
// to.
uint32_t TableType::AddRef() { return library_->AddRef(); }
uint32_t TableType::Release() { return library_->Release(); }

// Takes the references given out by GetRefTypeOfImplType and those in the hreftype of a parsed
// type; both are indexes into the library. One out of range is answered with an error.
platform::HRESULT TableType::GetRefTypeInfo(platform::HREFTYPE reference, platform::ITypeInfo** info) {
  TableType* type = library_->Type(reference);
  if (!type) return platform::Hr(platform::TYPE_E_ELEMENTNOTFOUND);
  type->AddRef();
  *info = type;
  return platform::kOk;
}

platform::HRESULT TableType::GetContainingTypeLib(platform::ITypeLib** library, uint32_t* index) {
  // A library made with contained set to false has types that do not reveal where they belong,
  // though their references still resolve.
  if (!library_->contained()) return platform::Hr(platform::E_NOTIMPL);
  library_->AddRef();
  *library = library_;
  if (index) *index = index_;
  return platform::kOk;
}

// Peels the text from the outside in, one description per layer. "SAFEARRAY(VARIANT)*" becomes
// VT_PTR to VT_SAFEARRAY to VT_VARIANT, and "IShape**" becomes two VT_PTR layers around
// VT_USERDEFINED with reference 8. The outermost layer is returned by value, the inner ones stay
// in pool_.
platform::TYPEDESC TableType::Parse(const std::string& text) {
  platform::TYPEDESC type = {};
  if (!text.empty() && text.back() == '*') {
    // The inner Parse finishes, with its own additions to the pool, before this push_back. So
    // back() below is the layer directly inside this one.
    pool_.push_back(Parse(text.substr(0, text.size() - 1)));
    type.vt = platform::VT_PTR;
    type.lptdesc = &pool_.back();
    return type;
  }
  if (text.starts_with("SAFEARRAY(") && text.back() == ')') {
    // The prefix has 10 characters and the closing bracket is one more: of the 18 in
    // "SAFEARRAY(VARIANT)", substr(10, 7) leaves "VARIANT".
    pool_.push_back(Parse(text.substr(10, text.size() - 11)));
    type.vt = platform::VT_SAFEARRAY;
    type.lptdesc = &pool_.back();
    return type;
  }
  for (const auto& [name, vt] : kBaseTypes) {
    if (text == name) {
      type.vt = vt;
      return type;
    }
  }
  // What is no base type must be a type of this library: "Color" gives reference 0, and an unknown
  // name throws in IndexOf.
  type.vt = platform::VT_USERDEFINED;
  type.hreftype = library_->IndexOf(text);
  return type;
}

// Must run once per type, after the library has its rows, because it appends to the vectors.
// Functions go in before variables, and ids_ and member_names_ grow together so that one index
// fits both.
void TableType::Build(const TypeRow& row) {
  type_name_ = row.name;
  GuidFromString(row.guid.c_str(), &attributes_.guid);
  attributes_.typekind = row.kind;
  attributes_.wTypeFlags = row.flags;
  attributes_.cFuncs = static_cast<uint16_t>(row.functions.size());
  attributes_.cVars = static_cast<uint16_t>(row.variables.size());
  attributes_.cImplTypes = static_cast<uint16_t>(row.bases.size());
  // For "Handle" the text "Size*" gives a VT_PTR to the user-defined type 2.
  if (row.kind == platform::TKIND_ALIAS) attributes_.tdescAlias = Parse(row.alias);
  for (const std::string& base : row.bases) bases_.push_back(library_->IndexOf(base));
  for (const FunctionRow& function : row.functions) {
    // The reference stays good while the parameters are parsed, since nothing is added to params_
    // until the next function.
    std::vector<platform::ELEMDESC>& elements = params_.emplace_back();
    std::vector<std::string> names = {function.name};
    for (const ParamRow& param : function.params) {
      platform::ELEMDESC element = {};
      element.tdesc = Parse(param.type);
      element.paramdesc.wParamFlags = param.flags;
      elements.push_back(element);
      names.push_back(param.name);
    }
    platform::FUNCDESC description = {};
    description.memid = function.id;
    // Taken only after the last push_back, because growth would move the array. A function without
    // parameters gets a null pointer.
    description.lprgelemdescParam = elements.empty() ? nullptr : elements.data();
    description.funckind = platform::FUNC_DISPATCH;
    description.invkind = function.kind;
    // The return value parameter counts too: "Add" has a, b and r, so 3, of which one is optional.
    description.cParams = static_cast<int16_t>(function.params.size());
    // A count of -1, as "Format" has, is the type library mark for a variable argument list in a
    // final SAFEARRAY parameter.
    description.cParamsOpt = function.optional_count;
    description.elemdescFunc.tdesc = Parse(function.result);
    description.wFuncFlags = function.flags;
    functions_.push_back(description);
    ids_.push_back(function.id);
    member_names_.push_back(std::move(names));
  }
  // Variables come after the functions in ids_, so if both use an id, a lookup by id finds the
  // function.
  for (const VariableRow& variable : row.variables) {
    platform::VARDESC description = {};
    description.memid = variable.id;
    description.elemdescVar.tdesc = Parse(variable.type);
    description.wVarFlags = variable.flags;
    // Enum members carry their value in the description; members of other kinds are properties
    // reached through Invoke, and the row's value goes unread.
    if (row.kind == platform::TKIND_ENUM) {
      platform::VARIANT& value = values_.emplace_back();
      platform::VariantInit(&value);
      value.vt = platform::VT_I4;
      value.lVal = variable.value;
      description.varkind = platform::VAR_CONST;
      description.lpvarValue = &value;
    } else {
      description.varkind = platform::VAR_DISPATCH;
    }
    variables_.push_back(description);
    ids_.push_back(variable.id);
    member_names_.push_back({variable.name});
  }
}

}  // namespace

namespace {

constexpr uint16_t kIn = platform::PARAMFLAG_FIN;
constexpr uint16_t kOpt = platform::PARAMFLAG_FOPT;
// Both flags together mark the parameter that a caller sees as the function's result.
constexpr uint16_t kRetval = platform::PARAMFLAG_FOUT | platform::PARAMFLAG_FRETVAL;
constexpr char kBaseIid[] = "{0A0B0C0D-0000-4000-8000-000000000011}";
constexpr char kHiddenIid[] = "{0A0B0C0D-0000-4000-8000-000000000012}";
constexpr char kRootIid[] = "{0A0B0C0D-0000-4000-8000-000000000013}";

}  // namespace

// The position of a row is its type index, from Color at 0 to IShape at 8. Adding or moving a row
// shifts the indexes that callers pass to GetTypeInfo, so new types belong at the end.
std::vector<TypeRow> ShapeLibrary() {
  using platform::INVOKE_FUNC;
  using platform::INVOKE_PROPERTYGET;
  // The rows hold deliberate near clashes: "Red" and "red" in two enums, "Name" with id 5 in both
  // IBase and IShape, and a restricted IHidden between IShape and IRoot. "Item" has id 0, the
  // default member in Automation.
  return {
      Enum("Color", {Constant("Red", 1), Constant("Green", 2)}),
      Enum("Shade", {Constant("red", 7)}),
      Alias("Size", "long"),
      Alias("Handle", "Size*"),
      Interface("IRoot", kRootIid, 0, {}, {Function("Root", INVOKE_FUNC, 40, {})}),
      Interface("IHidden", kHiddenIid, platform::TYPEFLAG_FRESTRICTED, {"IRoot"},
                {Function("Secret", INVOKE_FUNC, 41, {})}),
      Interface("IBase", kBaseIid, 0, {}, {Function("Name", INVOKE_PROPERTYGET, 5, {{"r", "BSTR*", kRetval}})}),
      Interface("IPen", kPenIid, 0, {}, {Function("Draw", INVOKE_FUNC, 1, {})}),
      Interface("IShape", kShapeIid, 0, {"IBase", "IHidden"},
                {
                    Function("Add", INVOKE_FUNC, 1, {{"a", "long", kIn}, {"b", "VARIANT", kIn | kOpt}, {"r", "long*", kRetval}},
                             1),
                    Function("Skip", INVOKE_FUNC, 2, {}, 0, platform::FUNCFLAG_FRESTRICTED),
                    Function("Format", INVOKE_FUNC, 3, {{"fmt", "BSTR", kIn}, {"args", "SAFEARRAY(VARIANT)*", kIn}}, -1),
                    Function("Fill", INVOKE_FUNC, 4, {{"a", "Handle", kIn}, {"b", "long", kOpt}, {"c", "long", kOpt}}),
                    Function("Item", INVOKE_PROPERTYGET, 0, {{"index", "long", kIn}, {"r", "VARIANT*", kRetval}}),
                    Function("Name", INVOKE_PROPERTYGET, 5, {{"r", "BSTR*", kRetval}}),
                    Function("Tint", INVOKE_PROPERTYGET, 6, {{"r", "Color*", kRetval}}),
                    Function("Parent", INVOKE_PROPERTYGET, 7, {{"r", "IShape**", kRetval}}),
                    Function("Pen", INVOKE_FUNC, 8, {{"r", "IPen**", kRetval}}),
                },
                {Property("Width", 20, "double", 0), Property("Height", 21, "double", platform::VARFLAG_FREADONLY),
                 Property("Ghost", 22, "long", platform::VARFLAG_FRESTRICTED)}),
  };
}

// Takes its own reference to the library, which the destructor gives back. The library may be
// null; the count is reported as given either way.
TypedAutomation::TypedAutomation(platform::ITypeLib* library, uint32_t count)
    : library_(library), count_of_infos_(count) {
  if (library_) library_->AddRef();
}

TypedAutomation::~TypedAutomation() {
  if (library_) library_->Release();
}

platform::HRESULT TypedAutomation::QueryInterface(const platform::Guid& iid, void** object) {
  return platform::AnswerInterface(this, iid, {&platform::IID_IDispatch}, object);
}

platform::HRESULT TypedAutomation::GetTypeInfoCount(uint32_t* count) {
  *count = count_of_infos_;
  return platform::kOk;
}

// Each index below the count leads to the same type, the one at kShapeIndex. Without a library
// every index is a bad one, even if the count is above 0.
platform::HRESULT TypedAutomation::GetTypeInfo(uint32_t index, platform::LCID, platform::ITypeInfo** info) {
  if (index >= count_of_infos_ || !library_) return platform::Hr(platform::DISP_E_BADINDEX);
  return library_->GetTypeInfo(kShapeIndex, info);
}

// Ignores the member, flags and arguments: each call is counted and answers the long 99. A null
// result pointer is allowed and still counts.
platform::HRESULT TypedAutomation::Invoke(platform::DISPID, const platform::Guid&, platform::LCID, uint16_t,
                                          platform::DISPPARAMS*, platform::VARIANT* result, platform::EXCEPINFO*,
                                          uint32_t*) {
  ++invokes_;
  if (result) {
    result->vt = platform::VT_I4;
    result->lVal = 99;
  }
  return platform::kOk;
}

TypeRow Enum(const std::string& name, std::vector<VariableRow> constants) {
  TypeRow row;
  row.name = name;
  row.kind = platform::TKIND_ENUM;
  row.variables = std::move(constants);
  return row;
}

// The type text is parsed only in Build, so it may name a type of the library that is to hold this
// row.
TypeRow Alias(const std::string& name, const std::string& type) {
  TypeRow row;
  row.name = name;
  row.kind = platform::TKIND_ALIAS;
  row.alias = type;
  return row;
}

// Sets no kind, unlike Enum and Alias, and so relies on the default in TypeRow.
TypeRow Interface(const std::string& name, const std::string& guid, uint16_t flags, std::vector<std::string> bases,
                  std::vector<FunctionRow> functions, std::vector<VariableRow> properties) {
  TypeRow row;
  row.name = name;
  row.guid = guid;
  row.flags = flags;
  row.bases = std::move(bases);
  row.functions = std::move(functions);
  row.variables = std::move(properties);
  return row;
}

// The parameters must include the return value one, if any, in call order. The optional count is
// passed on as given and is not worked out from the parameter flags.
FunctionRow Function(const std::string& name, platform::INVOKEKIND kind, platform::MEMBERID id,
                     std::vector<ParamRow> params, int16_t optional_count, uint16_t flags) {
  FunctionRow row;
  row.name = name;
  row.kind = kind;
  row.id = id;
  row.params = std::move(params);
  row.optional_count = optional_count;
  row.flags = flags;
  return row;
}

// The value doubles as the member id, so two constants of equal value in one enum share an id, and
// a lookup by id finds the first.
VariableRow Constant(const std::string& name, int32_t value) {
  VariableRow row;
  row.name = name;
  row.id = value;
  row.value = value;
  return row;
}

VariableRow Property(const std::string& name, platform::MEMBERID id, const std::string& type, uint16_t flags) {
  VariableRow row;
  row.name = name;
  row.id = id;
  row.type = type;
  row.flags = flags;
  return row;
}

// Throws std::invalid_argument if a row names a type that is not among the given ones.
platform::ITypeLib* MakeTableTypeLib(const std::string& guid, std::vector<TypeRow> types, bool contained) {
  return new TableLibrary(guid, std::move(types), contained);
}

// Returns null for an index out of range, as GetTypeInfo then leaves info alone. Otherwise the
// caller gets a counted reference and must release it.
platform::ITypeInfo* TableTypeInfo(platform::ITypeLib* library, uint32_t index) {
  platform::ITypeInfo* info = nullptr;
  library->GetTypeInfo(index, &info);
  return info;
}

}  // namespace comtest
