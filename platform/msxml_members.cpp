// The members scripts and pages reach on the XML objects through the
// generic Invoke: each row names a member of the program's own library and
// the C++ call behind it. Node names and values come straight from the
// libxml2 node; the rest forwards to the objects' interface methods.
#include <libxml/tree.h>

#include "platform/msxml_impl.h"

namespace platform::xml {
// A scope of their own keeps the short names of the calls apart from those
// of the files compiled in the same batch.
namespace members {
namespace {

// The object a registered member was invoked on, as interface T (the
// generic Invoke hands over the IDispatch base of the object).
template <class T>
T* Self(void* instance) {
  return static_cast<T*>(static_cast<DispatchOwnTypeInfo*>(instance));
}

// The libxml2 node behind a node or document object.
xmlNodePtr NodeOf(void* instance) {
  return dynamic_cast<NodeBase*>(Self<IXMLDOMNode>(instance))->node();
}

// Puts an interface pointer the call returned into the result, null as
// VT_NULL.
HRESULT PutObject(HRESULT answer, IDispatch* object, VARIANT* result) {
  if (Failed(answer)) return answer;
  if (!object) {
    result->vt = VT_NULL;
    return kOk;
  }
  result->vt = VT_DISPATCH;
  result->pdispVal = object;
  return kOk;
}

HRESULT PutText(HRESULT answer, BSTR text, VARIANT* result) {
  if (Failed(answer)) return answer;
  result->vt = VT_BSTR;
  result->bstrVal = text;
  return kOk;
}

HRESULT PutLong(HRESULT answer, int32_t value, VARIANT* result) {
  if (Failed(answer)) return answer;
  result->vt = VT_I4;
  result->lVal = value;
  return kOk;
}

HRESULT PutBool(HRESULT answer, VARIANT_BOOL value, VARIANT* result) {
  if (Failed(answer)) return answer;
  result->vt = VT_BOOL;
  result->boolVal = value;
  return kOk;
}

// The name a node of each kind answers: its own name, or a fixed one.
struct FixedNodeName {
  xmlElementType type;
  const char* name;
};
constexpr FixedNodeName kFixedNodeNames[] = {
    {XML_TEXT_NODE, "#text"},
    {XML_CDATA_SECTION_NODE, "#cdata-section"},
    {XML_COMMENT_NODE, "#comment"},
    {XML_DOCUMENT_NODE, "#document"},
    {XML_DOCUMENT_FRAG_NODE, "#document-fragment"},
};

HRESULT NodeName(void* instance, VARIANT*, VARIANT* result) {
  const xmlNodePtr node = NodeOf(instance);
  for (const FixedNodeName& row : kFixedNodeNames) {
    if (row.type == node->type) return PutText(kOk, BstrFromUtf8(row.name), result);
  }
  std::string name = node->name ? reinterpret_cast<const char*>(node->name) : "";
  if (node->ns && node->ns->prefix) name = reinterpret_cast<const char*>(node->ns->prefix) + (":" + name);
  return PutText(kOk, BstrFromUtf8(name), result);
}

// The value of a text, comment, attribute or processing instruction; null
// for elements and documents.
HRESULT NodeValue(void* instance, VARIANT*, VARIANT* result) {
  const xmlNodePtr node = NodeOf(instance);
  if (node->type == XML_ELEMENT_NODE || node->type == XML_DOCUMENT_NODE || node->type == XML_DOCUMENT_FRAG_NODE) {
    result->vt = VT_NULL;
    return kOk;
  }
  xmlChar* content = xmlNodeGetContent(node);
  const std::string text = content ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return PutText(kOk, BstrFromUtf8(text), result);
}

HRESULT PutNodeValue(void* instance, VARIANT* args, VARIANT*) {
  return Self<IXMLDOMNode>(instance)->put_nodeValue(args[0]);
}

HRESULT GetText(void* instance, VARIANT*, VARIANT* result) {
  BSTR text = nullptr;
  const HRESULT answer = Self<IXMLDOMNode>(instance)->get_text(&text);
  return PutText(answer, text, result);
}

HRESULT SetText(void* instance, VARIANT* args, VARIANT*) { return Self<IXMLDOMNode>(instance)->put_text(args[0].bstrVal); }

HRESULT GetXml(void* instance, VARIANT*, VARIANT* result) {
  BSTR xml = nullptr;
  const HRESULT answer = Self<IXMLDOMNode>(instance)->get_xml(&xml);
  return PutText(answer, xml, result);
}

HRESULT CloneNode(void* instance, VARIANT* args, VARIANT* result) {
  IXMLDOMNode* clone = nullptr;
  const HRESULT answer = Self<IXMLDOMNode>(instance)->cloneNode(args[0].boolVal, &clone);
  return PutObject(answer, clone, result);
}

HRESULT SelectNodes(void* instance, VARIANT* args, VARIANT* result) {
  IXMLDOMNodeList* list = nullptr;
  const HRESULT answer = Self<IXMLDOMNode>(instance)->selectNodes(args[0].bstrVal, &list);
  return PutObject(answer, list, result);
}

// The first node the query selects, or null.
HRESULT SelectSingleNode(void* instance, VARIANT* args, VARIANT* result) {
  ComPtr<IXMLDOMNodeList> list;
  const HRESULT selected = Self<IXMLDOMNode>(instance)->selectNodes(args[0].bstrVal, list.Out());
  if (Failed(selected)) return selected;
  IXMLDOMNode* node = nullptr;
  const HRESULT answer = list->get_item(0, &node);
  return PutObject(answer, node, result);
}

HRESULT ListLength(void* instance, VARIANT*, VARIANT* result) {
  int32_t length = 0;
  const HRESULT answer = Self<IXMLDOMNodeList>(instance)->get_length(&length);
  return PutLong(answer, length, result);
}

HRESULT ListItem(void* instance, VARIANT* args, VARIANT* result) {
  IXMLDOMNode* node = nullptr;
  const HRESULT answer = Self<IXMLDOMNodeList>(instance)->get_item(args[0].lVal, &node);
  return PutObject(answer, node, result);
}

HRESULT GetAttribute(void* instance, VARIANT* args, VARIANT* result) {
  const HRESULT answer = Self<IXMLDOMElement>(instance)->getAttribute(args[0].bstrVal, result);
  return Failed(answer) ? answer : kOk;
}

HRESULT SetAttribute(void* instance, VARIANT* args, VARIANT*) {
  return Self<IXMLDOMElement>(instance)->setAttribute(args[0].bstrVal, args[1]);
}

HRESULT ErrorCode(void* instance, VARIANT*, VARIANT* result) {
  int32_t code = 0;
  const HRESULT answer = Self<IXMLDOMParseError>(instance)->get_errorCode(&code);
  return PutLong(answer, code, result);
}

HRESULT ErrorReason(void* instance, VARIANT*, VARIANT* result) {
  BSTR reason = nullptr;
  const HRESULT answer = Self<IXMLDOMParseError>(instance)->get_reason(&reason);
  return PutText(answer, reason, result);
}

HRESULT ErrorLine(void* instance, VARIANT*, VARIANT* result) {
  int32_t line = 0;
  const HRESULT answer = Self<IXMLDOMParseError>(instance)->get_line(&line);
  return PutLong(answer, line, result);
}

HRESULT ErrorColumn(void* instance, VARIANT*, VARIANT* result) {
  int32_t column = 0;
  const HRESULT answer = Self<IXMLDOMParseError>(instance)->get_linepos(&column);
  return PutLong(answer, column, result);
}

HRESULT ErrorSource(void* instance, VARIANT*, VARIANT* result) {
  BSTR text = nullptr;
  const HRESULT answer = Self<IXMLDOMParseError>(instance)->get_srcText(&text);
  return PutText(answer, text, result);
}

HRESULT DocumentElement(void* instance, VARIANT*, VARIANT* result) {
  IXMLDOMElement* element = nullptr;
  const HRESULT answer = Self<IXMLDOMDocument>(instance)->get_documentElement(&element);
  return PutObject(answer, element, result);
}

HRESULT ParseError(void* instance, VARIANT*, VARIANT* result) {
  IXMLDOMParseError* error = nullptr;
  const HRESULT answer = Self<IXMLDOMDocument>(instance)->get_parseError(&error);
  return PutObject(answer, error, result);
}

HRESULT SetAsync(void* instance, VARIANT* args, VARIANT*) {
  return Self<IXMLDOMDocument>(instance)->put_async(args[0].boolVal);
}

HRESULT SetValidateOnParse(void* instance, VARIANT* args, VARIANT*) {
  return Self<IXMLDOMDocument>(instance)->put_validateOnParse(args[0].boolVal);
}

HRESULT Load(void* instance, VARIANT* args, VARIANT* result) {
  VARIANT_BOOL loaded = VARIANT_FALSE;
  const HRESULT answer = Self<IXMLDOMDocument>(instance)->load(args[0], &loaded);
  return PutBool(answer, loaded, result);
}

HRESULT SetProperty(void* instance, VARIANT* args, VARIANT*) {
  return Self<IXMLDOMDocument2>(instance)->setProperty(args[0].bstrVal, args[1]);
}

HRESULT SetInput(void* instance, VARIANT* args, VARIANT*) { return Self<IXSLProcessor>(instance)->put_input(args[0]); }

HRESULT SetOutput(void* instance, VARIANT* args, VARIANT*) {
  return Self<IXSLProcessor>(instance)->put_output(args[0]);
}

HRESULT Transform(void* instance, VARIANT*, VARIANT* result) {
  VARIANT_BOOL done = VARIANT_FALSE;
  const HRESULT answer = Self<IXSLProcessor>(instance)->transform(&done);
  return PutBool(answer, done, result);
}

// The namespace argument is optional: a missing one is the empty namespace.
HRESULT AddParameter(void* instance, VARIANT* args, VARIANT*) {
  const BSTR namespace_uri = args[2].vt == VT_BSTR ? args[2].bstrVal : nullptr;
  return Self<IXSLProcessor>(instance)->addParameter(args[0].bstrVal, args[1], namespace_uri);
}

HRESULT AddObject(void* instance, VARIANT* args, VARIANT*) {
  return Self<IXSLProcessor>(instance)->addObject(args[0].pdispVal, args[1].bstrVal);
}

HRESULT SetStylesheet(void* instance, VARIANT* args, VARIANT*) {
  IUnknown* given = args[0].vt == VT_DISPATCH ? args[0].pdispVal : args[0].punkVal;
  if (!given) return Hr(E_INVALIDARG);
  ComPtr<IXMLDOMNode> node;
  const HRESULT found = given->QueryInterface(IID_IXMLDOMNode, node.OutVoid());
  if (Failed(found)) return found;
  return Self<IXSLTemplate>(instance)->putref_stylesheet(node.get());
}

HRESULT CreateProcessor(void* instance, VARIANT*, VARIANT* result) {
  IXSLProcessor* processor = nullptr;
  const HRESULT answer = Self<IXSLTemplate>(instance)->createProcessor(&processor);
  return PutObject(answer, processor, result);
}

}  // namespace
}  // namespace members

void RegisterXmlMembers() {
  using namespace members;
  RegisterInterfaceMembers(IID_IXMLDOMNode, {
                                                {"nodeName", INVOKE_PROPERTYGET, &NodeName},
                                                {"nodeValue", INVOKE_PROPERTYGET, &NodeValue},
                                                {"nodeValue", INVOKE_PROPERTYPUT, &PutNodeValue},
                                                {"text", INVOKE_PROPERTYGET, &GetText},
                                                {"text", INVOKE_PROPERTYPUT, &SetText},
                                                {"xml", INVOKE_PROPERTYGET, &GetXml},
                                                {"cloneNode", INVOKE_FUNC, &CloneNode},
                                                {"selectNodes", INVOKE_FUNC, &SelectNodes},
                                                {"selectSingleNode", INVOKE_FUNC, &SelectSingleNode},
                                            });
  RegisterInterfaceMembers(IID_IXMLDOMNodeList, {
                                                    {"length", INVOKE_PROPERTYGET, &ListLength},
                                                    {"item", INVOKE_FUNC, &ListItem},
                                                });
  RegisterInterfaceMembers(IID_IXMLDOMElement, {
                                                   {"tagName", INVOKE_PROPERTYGET, &NodeName},
                                                   {"getAttribute", INVOKE_FUNC, &GetAttribute},
                                                   {"setAttribute", INVOKE_FUNC, &SetAttribute},
                                               });
  RegisterInterfaceMembers(IID_IXMLDOMParseError, {
                                                      {"errorCode", INVOKE_PROPERTYGET, &ErrorCode},
                                                      {"reason", INVOKE_PROPERTYGET, &ErrorReason},
                                                      {"line", INVOKE_PROPERTYGET, &ErrorLine},
                                                      {"linepos", INVOKE_PROPERTYGET, &ErrorColumn},
                                                      {"srcText", INVOKE_PROPERTYGET, &ErrorSource},
                                                  });
  RegisterInterfaceMembers(IID_IXMLDOMDocument, {
                                                    {"documentElement", INVOKE_PROPERTYGET, &DocumentElement},
                                                    {"parseError", INVOKE_PROPERTYGET, &ParseError},
                                                    {"async", INVOKE_PROPERTYPUT, &SetAsync},
                                                    {"validateOnParse", INVOKE_PROPERTYPUT, &SetValidateOnParse},
                                                    {"load", INVOKE_FUNC, &Load},
                                                });
  RegisterInterfaceMembers(IID_IXMLDOMDocument2, {{"setProperty", INVOKE_FUNC, &SetProperty}});
  RegisterInterfaceMembers(IID_IXSLProcessor, {
                                                  {"input", INVOKE_PROPERTYPUT, &SetInput},
                                                  {"output", INVOKE_PROPERTYPUT, &SetOutput},
                                                  {"transform", INVOKE_FUNC, &Transform},
                                                  {"addParameter", INVOKE_FUNC, &AddParameter},
                                                  {"addObject", INVOKE_FUNC, &AddObject},
                                              });
  RegisterInterfaceMembers(IID_IXSLTemplate, {
                                                 {"stylesheet", INVOKE_PROPERTYPUTREF, &SetStylesheet},
                                                 {"createProcessor", INVOKE_FUNC, &CreateProcessor},
                                             });
}

}  // namespace platform::xml
