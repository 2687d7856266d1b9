// The function tables of the built-in libraries, registered after the
// general tables in the order their rows were written.
#pragma once

#include "common/page/zenfuncs.h"

// Databases: statements, transactions, contexts (func_db.cpp).
extern const FuncTableRow kDbFunctions[];

// Registers the library tables, without a scope, into registry.
void RegisterLibraryFunctions(ZenFuncs& registry);
