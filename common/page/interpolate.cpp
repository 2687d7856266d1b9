// Expansion of "$name" and "${expression}" in texts, through a request's
// scope stack; the expressions are those of the message templates.
#include "common/page/interpolate.h"

#include "common/base/msgformat.h"
#include "common/page/scope.h"

GStr InterpolateString(GScopeStack* request, const GStr& text) { return FormatTemplate(*request, text); }
