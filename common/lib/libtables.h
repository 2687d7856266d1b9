// The function tables of the built-in libraries, registered after the
// general tables in the order their rows were written.
#pragma once

#include "common/page/zenfuncs.h"

// Databases, the rows of the "db" table in its order: transactions and
// contexts (func_db.cpp), the catalog (func_db_catalog.cpp), the record
// functions (func_dbcreate.cpp), running a page's statement (func_db.cpp).
extern const FuncTableRow kDbFunctions[];
extern const FuncTableRow kDbCatalogFunctions[];
extern const FuncTableRow kDbRecordFunctions[];
extern const FuncTableRow kDbExecuteFunctions[];

// Registers the library tables, without a scope, into registry.
void RegisterLibraryFunctions(ZenFuncs& registry);
