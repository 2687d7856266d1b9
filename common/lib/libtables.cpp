// The library families without a scope: the order in which they are
// registered, and the title and one-line description of each.
#include "common/lib/libtables.h"

namespace {

// The library families without a scope, in registration order.
const FuncFamily kUnscopedLibraryFamilies[] = {
    {nullptr, kDbFunctions, "Database transactions and contexts",
     "The thread's transactions committed, rolled back and described, the DBMS's name, error counts, the "
     "columns of the innermost SQL result, the tables a statement uses, and the configured database contexts."},
    {nullptr, kDbCatalogFunctions, "Database catalog",
     "The tables and views of a database, and a table's primary and foreign keys, indexes and columns."},
    {nullptr, kDbRecordFunctions, "Database records",
     "A table's records counted, created, updated, deleted and read."},
    {nullptr, kDbExecuteFunctions, "Database statements", "A page's own SQL statement run with db_execute."},
    {nullptr, kZlibFunctions, "Compression", "gzip streams and ZIP archives of binary values in memory."},
    {nullptr, kRfsFunctions, "The file area",
     "Files below the file-area root written, appended to, touched, read, deleted, listed, described, "
     "packed and digested, and its directories made and removed."},
    {nullptr, kTmpfileFunctions, "Temporary files",
     "Scratch files under new unique names in the engine's temporary directory, and their clean-up."},
};

}  // namespace

std::span<const FuncFamily> UnscopedLibraryFamilies() { return kUnscopedLibraryFamilies; }
