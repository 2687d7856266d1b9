// Owning pointers for the libxml2 and libxslt objects of the XML layer:
// each frees its object with the library's own free function.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/valid.h>
#include <libxml/xpath.h>
#include <libxslt/transform.h>
#include <libxslt/xsltInternals.h>

#include "platform/free_ptr.h"

namespace platform::xml {

// xmlFree is a variable of the library; texts are freed through it.
inline void FreeXmlText(xmlChar* text) { xmlFree(text); }

using XmlDocOwner = FreePtr<xmlDoc, xmlFreeDoc>;
using XmlTextOwner = FreePtr<xmlChar, FreeXmlText>;
using XmlBufferOwner = FreePtr<xmlBuffer, xmlBufferFree>;
using ParserOwner = FreePtr<xmlParserCtxt, xmlFreeParserCtxt>;
using XPathContextOwner = FreePtr<xmlXPathContext, xmlXPathFreeContext>;
using XPathObjectOwner = FreePtr<xmlXPathObject, xmlXPathFreeObject>;
using TransformOwner = FreePtr<xsltTransformContext, xsltFreeTransformContext>;
using ValidOwner = FreePtr<xmlValidCtxt, xmlFreeValidCtxt>;
using StylesheetOwner = FreePtr<xsltStylesheet, xsltFreeStylesheet>;

}  // namespace platform::xml
