// The general function tables: each family of built-ins keeps its rows in a
// table of its own file; the registry of an engine (or of an evaluation
// without one) registers the families of the first general table, then
// those of the second, in the order their rows were written.
#pragma once

#include <span>

#include "common/page/zenfuncs.h"

// Values and variables (func_values.cpp).
extern const FuncTableRow kValueFunctions[];
// Numbers: precision, rounding, random, minimum and maximum, mathematics
// (func_num.cpp).
extern const FuncTableRow kNumberFunctions[];
// Texts: evaluation, case, splitting, searching, replacing (func_str.cpp).
extern const FuncTableRow kStringFunctions[];
// Lists: slices, sorting, mapping, filtering, duplicates (func_list.cpp).
extern const FuncTableRow kListFunctions[];
// Dates and times: now, zones, Unix time, parts, output, readers
// (func_date.cpp).
extern const FuncTableRow kDateFunctions[];
// Formatting, strict number readers, characters, hexadecimal dumps and
// digests (func_format.cpp).
extern const FuncTableRow kFormatFunctions[];
// List, query and scope conversions (func_conv.cpp).
extern const FuncTableRow kConversionFunctions[];
// Character sets and line ends (func_charset.cpp).
extern const FuncTableRow kCharsetFunctions[];
// Regular expressions and the regexp forms of the text built-ins
// (func_regexp.cpp).
extern const FuncTableRow kRegexpFunctions[];
// Base64, URL and blob encodings (func_codec.cpp).
extern const FuncTableRow kCodecFunctions[];
// JSON text (func_json.cpp).
extern const FuncTableRow kJsonFunctions[];
// CSV text (func_csv.cpp).
extern const FuncTableRow kCsvFunctions[];

// Host names and addresses, domain names and access lists (func_net.cpp).
extern const FuncTableRow kNetFunctions[];
// Guarded expansion, assertions, scrambling and header signing
// (func_guard.cpp).
extern const FuncTableRow kGuardFunctions[];
// Averaged rates (func_net.cpp).
extern const FuncTableRow kRateFunctions[];

// Scopes and cache control: scope listings, dirty and expired objects,
// dependencies, cacheability and expiry of the output being generated,
// cached objects described and listed, XML as lists (func_cache.cpp).
extern const FuncTableRow kCacheFunctions[];
// Error lists: categories, codes, formatted messages and rows added to the
// request's errors (func_errors.cpp).
extern const FuncTableRow kErrorListFunctions[];

// Request, server and trace control (func_control.cpp).
extern const FuncTableRow kControlFunctions[];
// Procedure calls by name (func_callproc.cpp).
extern const FuncTableRow kCallProcFunctions[];
// The clipboard (func_clipboard.cpp).
extern const FuncTableRow kClipboardFunctions[];

// The HTTP exchange of the calling thread's request (func_http.cpp).
extern const FuncTableRow kHttpFunctions[];
// Sessions, cookies and saved URLs (func_session.cpp).
extern const FuncTableRow kSessionFunctions[];

// Password texts and password checks (func_passwd.cpp).
extern const FuncTableRow kPasswdFunctions[];
// Access letters, rights labels, groups and page paths (func_rights.cpp).
extern const FuncTableRow kRightsFunctions[];

// The families of the first (table 0) or the second (table 1) general
// table, in their row order.
std::span<const FuncTableRow* const> GeneralTableFamilies(int table);

// Registers both general tables, without a scope, into registry.
void RegisterGeneralFunctions(ZenFuncs& registry);
