// Owning pointers for the libxml2 and libxslt objects of the XML layer:
// each frees its object with the library's own free function.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxslt/transform.h>
#include <libxslt/xsltInternals.h>

#include <memory>

namespace platform::xml {

// unique_ptr deleter calling the free function F.
template <class T, void (*F)(T*)>
struct XmlFree {
  void operator()(T* object) const { F(object); }
};

// xmlFree is a variable of the library; texts are freed through it.
inline void FreeXmlText(xmlChar* text) { xmlFree(text); }

using XmlDocOwner = std::unique_ptr<xmlDoc, XmlFree<xmlDoc, xmlFreeDoc>>;
using XmlTextOwner = std::unique_ptr<xmlChar, XmlFree<xmlChar, FreeXmlText>>;
using XmlBufferOwner = std::unique_ptr<xmlBuffer, XmlFree<xmlBuffer, xmlBufferFree>>;
using ParserOwner = std::unique_ptr<xmlParserCtxt, XmlFree<xmlParserCtxt, xmlFreeParserCtxt>>;
using XPathContextOwner = std::unique_ptr<xmlXPathContext, XmlFree<xmlXPathContext, xmlXPathFreeContext>>;
using XPathObjectOwner = std::unique_ptr<xmlXPathObject, XmlFree<xmlXPathObject, xmlXPathFreeObject>>;
using TransformOwner = std::unique_ptr<xsltTransformContext, XmlFree<xsltTransformContext, xsltFreeTransformContext>>;
using StylesheetOwner = std::unique_ptr<xsltStylesheet, XmlFree<xsltStylesheet, xsltFreeStylesheet>>;

}  // namespace platform::xml
