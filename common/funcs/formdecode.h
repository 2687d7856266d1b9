// The values of one field of form text ("a=1&b=2"), as the request built-ins
// collect them from the query string, a form body or a text of the page.
#pragma once

#include <string_view>

#include "common/base/gstr.h"
#include "common/base/zendata.h"

// Splits text at every "&" and each piece at its first "=" (a piece without
// one has the empty value), URL-decodes name and value ("+", "%XX",
// "%uXXXX") and appends, in the order of the text, every value whose
// decoded name equals name without regard to case (Windows-1252 letters) to
// list as an unnamed string.
void DecodeUrlEncodedVar(ZenItem& list, const GStr& name, std::string_view text);
