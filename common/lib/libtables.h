// The function tables of the built-in libraries, registered after the
// general tables in the order their rows were written.
#pragma once

#include "common/page/zenfuncs.h"

// Databases, the rows of the "db" table in its order: transactions and
// contexts (func_db.cpp), the catalog (func_db_catalog.cpp), the record
// functions (func_dbrecord.cpp), running a page's statement (func_db.cpp).
extern const FuncTableRow kDbFunctions[];
extern const FuncTableRow kDbCatalogFunctions[];
extern const FuncTableRow kDbRecordFunctions[];
extern const FuncTableRow kDbExecuteFunctions[];

// Compression, the "zlib" table (func_zlib.cpp): gzip, gunzip, zip, unzip.
extern const FuncTableRow kZlibFunctions[];

// The file area and temporary files, the rows of the "rfs" table in its
// order: the file-area functions (func_rfs_files.cpp), then the
// temporary-file functions (func_tmpfile.cpp).
extern const FuncTableRow kRfsFunctions[];
extern const FuncTableRow kTmpfileFunctions[];

// SMS (func_sms.cpp) and mail (func_smtp.cpp), scopes "sms" and "smtp".
extern const FuncTableRow kSmsFunctions[];
extern const FuncTableRow kSmtpFunctions[];

// Digests, random bytes, Blowfish envelopes and RSA (func_crypt.cpp),
// registered under the scope "crypt".
extern const FuncTableRow kCryptFunctions[];

// Images (func_img.cpp): the "gd" table, then the "img" table.
extern const FuncTableRow kGdFunctions[];
extern const FuncTableRow kImgFunctions[];

// Registers the library tables without a scope into registry, in their
// order. The scoped tables are registered after them by the engine layer,
// which sees every scope's table (common/host/librarytables.h).
void RegisterUnscopedLibraryFunctions(ZenFuncs& registry);
