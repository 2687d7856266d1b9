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

// A library table whose functions are called as scope::name.
struct ScopedLibraryTable {
  const char* scope;
  const FuncTableRow* table;
};

// The scoped library tables, registered after the unscoped ones, in order.
const ScopedLibraryTable kScopedLibraryTables[] = {
    {"sms", kSmsFunctions},
    {"smtp", kSmtpFunctions},
    {"crypt", kCryptFunctions},
    {"gd", kGdFunctions},
    {"img", kImgFunctions},
};

}  // namespace

void RegisterLibraryFunctions(ZenFuncs& registry) {
  for (const FuncTableRow* table : kLibraryTables) registry.RegisterScope(nullptr, table);
  for (const ScopedLibraryTable& scoped : kScopedLibraryTables) registry.RegisterScope(scoped.scope, scoped.table);
}
