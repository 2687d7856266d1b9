// FormatTemplate: expands the dollar names ("$name") and dollar-brace
// expressions ("${expression}") of a message template, looking names up in a
// variable source. A dollar preceded by a backslash stays literal. A failing
// expression throws an engine exception (GFatalExc*) carrying its own coded
// message (S004, or S005 for an unknown function).
#pragma once

#include "common/base/enginelink.h"
#include "common/base/gstr.h"

GStr FormatTemplate(const GVariableSource& variables, const GStr& text);

// Raises S027 (GFuncExc*) for a variable that does not exist where it must.
[[noreturn]] void ThrowUnknownVariable(const GStr& name);
