// The order in which the library tables are registered.
#include "common/lib/libtables.h"

namespace {

// The library tables, in registration order.
const FuncTableRow* const kLibraryTables[] = {
    kDbFunctions,
    kDbCatalogFunctions,
    kDbExecuteFunctions,
};

// A table whose functions are called as scope::name.
struct ScopedLibraryTable {
  const char* scope;
  const FuncTableRow* rows;
};

// The scoped library tables, in registration order.
const ScopedLibraryTable kScopedLibraryTables[] = {
    {"crypt", kCryptFunctions},
};

}  // namespace

void RegisterLibraryFunctions(ZenFuncs& registry) {
  for (const FuncTableRow* table : kLibraryTables) registry.RegisterScope(nullptr, table);
  for (const ScopedLibraryTable& table : kScopedLibraryTables) registry.RegisterScope(table.scope, table.rows);
}
