// The general function tables: each family of built-ins keeps its rows in a
// table of its own file; the registry of an engine (or of an evaluation
// without one) registers the families of the first general table, then
// those of the second, in the order their rows were written.
#pragma once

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
// Password texts and password checks (func_passwd.cpp).
extern const FuncTableRow kPasswdFunctions[];
// Access letters, rights labels, groups and page paths (func_rights.cpp).
extern const FuncTableRow kRightsFunctions[];

// Registers both general tables, without a scope, into registry.
void RegisterGeneralFunctions(ZenFuncs& registry);
