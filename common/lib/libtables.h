// The function tables of the built-in libraries, registered after the
// general tables in the order their rows were written.
#pragma once

#include "common/page/zenfuncs.h"

// Databases, the rows of the "db" table in its order: transactions and
// contexts (func_db.cpp), the catalog (func_db_catalog.cpp), running a
// page's statement (func_db.cpp).
extern const FuncTableRow kDbFunctions[];
extern const FuncTableRow kDbCatalogFunctions[];
extern const FuncTableRow kDbExecuteFunctions[];

// The scoped tables: mail (func_smtp.cpp) and SMS (func_sms.cpp).
extern const FuncTableRow kSmsFunctions[];
extern const FuncTableRow kSmtpFunctions[];

// Registers the library tables into registry: the unscoped ones, then the
// scoped ones under their scope names.
void RegisterLibraryFunctions(ZenFuncs& registry);
