// The general function tables: each family of built-ins keeps its rows in a
// table of its own file; the registry of an engine (or of an evaluation
// without one) registers the families of the first general table, then
// those of the second, in the order their rows were written. What each
// family holds is said by its row in functables.cpp.
#pragma once

#include <span>

#include "common/page/zenfuncs.h"

extern const FuncTableRow kValueFunctions[];       // func_values.cpp
extern const FuncTableRow kNumberFunctions[];      // func_num.cpp
extern const FuncTableRow kStringFunctions[];      // func_str.cpp
extern const FuncTableRow kListFunctions[];        // func_list.cpp
extern const FuncTableRow kDateFunctions[];        // func_date.cpp
extern const FuncTableRow kFormatFunctions[];      // func_format.cpp
extern const FuncTableRow kConversionFunctions[];  // func_conv.cpp
extern const FuncTableRow kCharsetFunctions[];     // func_charset.cpp
extern const FuncTableRow kRegexpFunctions[];      // func_regexp.cpp
extern const FuncTableRow kCodecFunctions[];       // func_codec.cpp
extern const FuncTableRow kJsonFunctions[];        // func_json.cpp
extern const FuncTableRow kCsvFunctions[];         // func_csv.cpp
extern const FuncTableRow kNetFunctions[];         // func_net.cpp
extern const FuncTableRow kGuardFunctions[];       // func_guard.cpp
extern const FuncTableRow kRateFunctions[];        // func_net.cpp
extern const FuncTableRow kCacheFunctions[];       // func_cache.cpp
extern const FuncTableRow kErrorListFunctions[];   // func_errors.cpp
extern const FuncTableRow kControlFunctions[];     // func_control.cpp
extern const FuncTableRow kCallProcFunctions[];    // func_callproc.cpp
extern const FuncTableRow kClipboardFunctions[];   // func_clipboard.cpp
extern const FuncTableRow kHttpFunctions[];        // func_http.cpp
extern const FuncTableRow kSessionFunctions[];     // func_session.cpp
extern const FuncTableRow kPasswdFunctions[];      // func_passwd.cpp
extern const FuncTableRow kRightsFunctions[];      // func_rights.cpp

// The families of the first (table 0) or the second (table 1) general
// table, in their row order, none of them under a scope.
std::span<const FuncFamily> GeneralTableFamilies(int table);

// Registers both general tables, without a scope, into registry.
void RegisterGeneralFunctions(ZenFuncs& registry);
