// The msxml:: built-ins' shared error path: a failed document load turned
// into the engine error S028 with MSXML's parse error.
#pragma once

#include "platform/msxml.h"

// Reads the document's parse error and throws S028 as a GFuncExc with
// "file" (when file is given), "row", "col", "srctext" and "reason", and
// the details "<file>:<row>:<col>: <reason>" with the source line. When
// the parse error cannot be read or its code is 0, ComRaiseError (result,
// method) raises S014 instead. Does not return.
[[noreturn]] void ThrowMsxmlParseError(platform::IXMLDOMDocument* document, platform::HRESULT result,
                                       const char* method, const char* file);
