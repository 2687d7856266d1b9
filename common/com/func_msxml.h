// The "msxml" table: DOM documents and XSLT transformations for pages,
// over the MSXML classes the engine found, the documents handed out as
// automation objects and the transformations written into the response.
#pragma once

#include "common/base/zendata.h"
#include "common/page/zenfuncs.h"
#include "platform/msxml.h"

// The rows of the scope "msxml": create_document, load_xml, parse_xml,
// get_processor and transform.
extern const FuncTableRow kMsxmlFunctions[];

// A processor of the stylesheet the value gives, with one reference for
// the caller: a text names an XSL file of the application (its cached
// template; null when there is no such file, it holds a recorded error or
// gives no template), anything else must hold an MSXML document (S029
// naming the value's variable otherwise), compiled into a new template.
// The processor reads document() files below the source directory only and
// stops at the script time limit. The caller holds the COM call lock.
platform::ComPtr<platform::IXSLProcessor> CreateXslProcessor(const ZenItem& stylesheet);
