// The order in which the scoped library tables are registered.
#include "common/host/librarytables.h"

#include "common/com/func_com.h"
#include "common/com/func_msxml.h"
#include "common/lib/libtables.h"

namespace {

// A library table whose functions are called as scope::name.
struct ScopedLibraryTable {
  const char* scope;
  const FuncTableRow* table;
};

// The scoped library tables, registered after the unscoped ones, in order.
const ScopedLibraryTable kScopedLibraryTables[] = {
    {"sms", kSmsFunctions},
    {"com", kComFunctions},
    {"smtp", kSmtpFunctions},
    {"msxml", kMsxmlFunctions},
    {"crypt", kCryptFunctions},
    {"gd", kGdFunctions},
    {"img", kImgFunctions},
};

}  // namespace

void RegisterLibraryFunctions(ZenFuncs& registry) {
  RegisterUnscopedLibraryFunctions(registry);
  for (const ScopedLibraryTable& scoped : kScopedLibraryTables) registry.RegisterScope(scoped.scope, scoped.table);
}
