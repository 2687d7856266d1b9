// Text utilities shared by the engine and the service: escapes for HTML and
// the other output forms.
#pragma once

#include "common/base/gstr.h"

// Escapes ' " & < > as character references, bytes 1-31 as "&#1;".."&#31;"
// and the euro sign 0x80 as "&#8364;". A text with none of them is returned
// as it is, without copying.
GStr HtmlEscape(const GStr& text);
