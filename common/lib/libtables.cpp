// The order in which the library tables are registered.
#include "common/lib/libtables.h"

namespace {

// The library tables, in registration order.
const FuncTableRow* const kLibraryTables[] = {
    kDbFunctions,
    kDbCatalogFunctions,
    kDbRecordFunctions,
    kDbExecuteFunctions,
};

}  // namespace

void RegisterLibraryFunctions(ZenFuncs& registry) {
  for (const FuncTableRow* table : kLibraryTables) registry.RegisterScope(nullptr, table);
}
