// The function tables of the built-in libraries, registered after the
// general tables in the order their rows were written.
#pragma once

#include <span>

#include "common/page/zenfuncs.h"

// The tables of the library families; what each holds is said by its row
// in libtables.cpp (the unscoped ones) or common/host/librarytables.cpp
// (the scoped ones).
extern const FuncTableRow kDbFunctions[];         // func_db.cpp
extern const FuncTableRow kDbCatalogFunctions[];  // func_db_catalog.cpp
extern const FuncTableRow kDbRecordFunctions[];   // func_dbrecord.cpp
extern const FuncTableRow kDbExecuteFunctions[];  // func_db.cpp
extern const FuncTableRow kZlibFunctions[];       // func_zlib.cpp
extern const FuncTableRow kRfsFunctions[];        // func_rfs_files.cpp
extern const FuncTableRow kTmpfileFunctions[];    // func_tmpfile.cpp
extern const FuncTableRow kSmsFunctions[];        // func_sms.cpp
extern const FuncTableRow kSmtpFunctions[];       // func_smtp.cpp
extern const FuncTableRow kCryptFunctions[];      // func_crypt.cpp
extern const FuncTableRow kGdFunctions[];         // func_img.cpp
extern const FuncTableRow kImgFunctions[];        // func_img.cpp

// The library families without a scope, in registration order. The
// engine layer, which sees every scope's table, registers them before the
// scoped ones (common/host/librarytables.h).
std::span<const FuncFamily> UnscopedLibraryFamilies();
