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

}  // namespace comtest
