// The order in which the library tables are registered.
#include "common/lib/libtables.h"

namespace {

// The library tables without a scope, in registration order.
const FuncTableRow* const kLibraryTables[] = {
    kDbFunctions,
    kDbCatalogFunctions,
    kDbRecordFunctions,
    kDbExecuteFunctions,
    kZlibFunctions,
    kRfsFunctions,
    kTmpfileFunctions,
};

}  // namespace

void RegisterUnscopedLibraryFunctions(ZenFuncs& registry) {
  for (const FuncTableRow* table : kLibraryTables) registry.RegisterScope(nullptr, table);
}
