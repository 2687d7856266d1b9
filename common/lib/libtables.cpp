// The order in which the library tables are registered.
#include "common/lib/libtables.h"

namespace {

// The library tables, in registration order.
const FuncTableRow* const kLibraryTables[] = {
    kDbFunctions,
    kDbCatalogFunctions,
    kDbExecuteFunctions,
};

// The scoped library tables, in registration order: their functions are
// called as scope::name.
const struct {
  const char* scope;
  const FuncTableRow* table;
} kLibraryScopedTables[] = {
    {"sms", kSmsFunctions},
    {"smtp", kSmtpFunctions},
};

}  // namespace

void RegisterLibraryFunctions(ZenFuncs& registry) {
  for (const FuncTableRow* table : kLibraryTables) registry.RegisterScope(nullptr, table);
  for (const auto& scoped : kLibraryScopedTables) registry.RegisterScope(scoped.scope, scoped.table);
}
