// InterpolateString: expands the dollar names ("$name") and dollar-brace
// expressions ("${expression}") of a text for a request, looking names up
// through the request's scope stack. A dollar preceded by a backslash stays
// literal. A failing expression throws an engine exception (GFatalExc*)
// carrying its own coded message.
#pragma once

#include "common/base/gstr.h"

class GScopeStack;

GStr InterpolateString(GScopeStack* request, const GStr& text);
