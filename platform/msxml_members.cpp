// The members scripts and pages reach on the XML objects through the
// generic Invoke: each row names a member of the program's own library and
// the C++ call behind it. Node names and values come straight from the
// libxml2 node; the rest forwards to the objects' interface methods.
#include <libxml/tree.h>

#include <type_traits>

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
  // A void pointer can only go back to the type it was made from, so the cast passes through
  // DispatchOwnTypeInfo first. Nothing is checked at run time: T has to be an interface the object
  // really implements, which depends on the IID its row is registered under.
  return static_cast<T*>(static_cast<DispatchOwnTypeInfo*>(instance));
}

// The libxml2 node behind a node or document object.
xmlNodePtr NodeOf(void* instance) {
  // IXMLDOMNode gives no access to the libxml2 node, so this casts across to the object's NodeBase
  // side, which needs the dynamic_cast. The pointer is borrowed: the caller must not free it.
  return dynamic_cast<NodeBase*>(Self<IXMLDOMNode>(instance))->node();
}

// Puts an interface pointer the call returned into the result, null as
// VT_NULL.
HRESULT PutObject(HRESULT answer, IDispatch* object, VARIANT* result) {
  // On failure the result stays untouched. S_FALSE is no failure, so item 5 of a list of 3, which
  // answers S_FALSE and a null node, reaches the script as VT_NULL with kOk.
  if (Failed(answer)) return answer;
  if (!object) {
    result->vt = VT_NULL;
    return kOk;
  }
  result->vt = VT_DISPATCH;
  // The reference the call returned moves into the result without another AddRef. That is why
  // callers pass a raw pointer here: a ComPtr would release the object on return.
  result->pdispVal = object;
  return kOk;
}

// Ownership of the text passes to the result. A null BSTR stays a VT_BSTR, unlike a null object,
// which becomes VT_NULL.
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

// The flag is stored as it came, since a VARIANT_BOOL is -1 for true and not the 1 of a C++ bool.
HRESULT PutBool(HRESULT answer, VARIANT_BOOL value, VARIANT* result) {
  if (Failed(answer)) return answer;
  result->vt = VT_BOOL;
  result->boolVal = value;
  return kOk;
}

// A property get whose value the interface method hands out through its
// out parameter: a text, a number, a flag or an object (null as VT_NULL).
template <class T, class Out, HRESULT (T::*Get)(Out*)>
HRESULT Property(void* instance, VARIANT*, VARIANT* result) {
  Out value{};
  const HRESULT answer = (Self<T>(instance)->*Get)(&value);
  // The branch is chosen at compile time from Out. The last one takes the interface pointers, so
  // Out must be a pointer that converts to IDispatch*; any other new value type needs a branch of
  // its own.
  if constexpr (std::is_same_v<Out, BSTR>) {
    return PutText(answer, value, result);
  } else if constexpr (std::is_same_v<Out, int32_t>) {
    return PutLong(answer, value, result);
  } else if constexpr (std::is_same_v<Out, VARIANT_BOOL>) {
    return PutBool(answer, value, result);
  } else {
    return PutObject(answer, value, result);
  }
}

// A method of one argument that hands out a node: the node at a position
// of a list or map, or an attribute by name.
template <class T, class Arg, HRESULT (T::*Call)(Arg, IXMLDOMNode**)>
HRESULT NodeBy(void* instance, VARIANT* args, VARIANT* result) {
  IXMLDOMNode* node = nullptr;
  HRESULT answer;
  // Arg decides which field of the VARIANT is read, and vt is not looked at. The argument must
  // therefore already have the type the row's call declares.
  if constexpr (std::is_same_v<Arg, BSTR>) {
    answer = (Self<T>(instance)->*Call)(args[0].bstrVal, &node);
  } else {
    answer = (Self<T>(instance)->*Call)(args[0].lVal, &node);
  }
  return PutObject(answer, node, result);
}

// Gives the qualified name: an element with prefix a and local name b answers "a:b", a text node
// "#text". It also serves as tagName of elements.
HRESULT NodeName(void* instance, VARIANT*, VARIANT* result) {
  return PutText(kOk, BstrFromUtf8(QualifiedName(NodeOf(instance))), result);
}

// The value of a text, comment, attribute or processing instruction; null
// for elements and documents.
HRESULT NodeValue(void* instance, VARIANT*, VARIANT* result) {
  const xmlNodePtr node = NodeOf(instance);
  // xmlNodeGetContent would gather the text of all descendants for these kinds, so they are
  // answered before it is called.
  if (node->type == XML_ELEMENT_NODE || node->type == XML_DOCUMENT_NODE || node->type == XML_DOCUMENT_FRAG_NODE) {
    result->vt = VT_NULL;
    return kOk;
  }
  xmlChar* content = xmlNodeGetContent(node);
  // The content is a copy that libxml2 allocated. It is taken into a string first so that it can
  // be freed before the BSTR is made; no content gives an empty text, not VT_NULL.
  const std::string text = content ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return PutText(kOk, BstrFromUtf8(text), result);
}

HRESULT PutNodeValue(void* instance, VARIANT* args, VARIANT*) {
  // The VARIANT goes on whole because the type check lies behind the call: NodeBase::PutNodeValue
  // accepts VT_BSTR alone and refuses elements and documents.
  return Self<IXMLDOMNode>(instance)->put_nodeValue(args[0]);
}

HRESULT SetText(void* instance, VARIANT* args, VARIANT*) { return Self<IXMLDOMNode>(instance)->put_text(args[0].bstrVal); }

// The node an IXMLDOMNode* argument holds (the generic Invoke hands it over
// as VT_DISPATCH or VT_UNKNOWN), or E_INVALIDARG.
HRESULT NodeArgument(const VARIANT& arg, ComPtr<IXMLDOMNode>* node) {
  IUnknown* given = arg.vt == VT_DISPATCH ? arg.pdispVal : arg.punkVal;
  if (!given) return Hr(E_INVALIDARG);
  // An object that is no node fails here with the error of its own QueryInterface. On success the
  // ComPtr owns the new reference.
  return given->QueryInterface(IID_IXMLDOMNode, node->OutVoid());
}

// The child is held only for the length of the call. The script should go on with the returned
// node: NodeBase::AppendChild moves a child of the same document but copies one from another, and
// then the argument still stands for the old node.
HRESULT AppendChild(void* instance, VARIANT* args, VARIANT* result) {
  ComPtr<IXMLDOMNode> child;
  const HRESULT found = NodeArgument(args[0], &child);
  if (Failed(found)) return found;
  IXMLDOMNode* appended = nullptr;
  const HRESULT answer = Self<IXMLDOMNode>(instance)->appendChild(child.get(), &appended);
  return PutObject(answer, appended, result);
}

// A nonzero flag copies the whole subtree; zero copies an element with its attributes but without
// children. DomNode::cloneNode puts the copy in a new document, so appending it to the original
// document copies it once more.
HRESULT CloneNode(void* instance, VARIANT* args, VARIANT* result) {
  IXMLDOMNode* clone = nullptr;
  const HRESULT answer = Self<IXMLDOMNode>(instance)->cloneNode(args[0].boolVal, &clone);
  return PutObject(answer, clone, result);
}

// A query without matches gives a list of length 0, not null. The list holds the nodes found now
// and does not follow later changes of the tree.
HRESULT SelectNodes(void* instance, VARIANT* args, VARIANT* result) {
  IXMLDOMNodeList* list = nullptr;
  const HRESULT answer = Self<IXMLDOMNode>(instance)->selectNodes(args[0].bstrVal, &list);
  return PutObject(answer, list, result);
}

// The first node the query selects, or null.
HRESULT SelectSingleNode(void* instance, VARIANT* args, VARIANT* result) {
  // The list is needed only in here and is released on return. The node outlives it, since its
  // wrapper shares the document state.
  ComPtr<IXMLDOMNodeList> list;
  const HRESULT selected = Self<IXMLDOMNode>(instance)->selectNodes(args[0].bstrVal, list.Out());
  if (Failed(selected)) return selected;
  IXMLDOMNode* node = nullptr;
  // On an empty selection get_item answers S_FALSE and null, which PutObject turns into VT_NULL
  // and kOk.
  const HRESULT answer = list->get_item(0, &node);
  return PutObject(answer, node, result);
}

HRESULT GetAttribute(void* instance, VARIANT* args, VARIANT* result) {
  // The call fills the result itself, so no Put function follows. A missing attribute comes as
  // VT_NULL with S_FALSE, and the S_FALSE is turned into kOk.
  const HRESULT answer = Self<IXMLDOMElement>(instance)->getAttribute(args[0].bstrVal, result);
  return Failed(answer) ? answer : kOk;
}

// The value is passed on with its type: DomNode::setAttribute refuses anything but VT_BSTR, so the
// number 5 as VT_I4 gives E_INVALIDARG.
HRESULT SetAttribute(void* instance, VARIANT* args, VARIANT*) {
  return Self<IXMLDOMElement>(instance)->setAttribute(args[0].bstrVal, args[1]);
}

HRESULT SetAsync(void* instance, VARIANT* args, VARIANT*) {
  return Self<IXMLDOMDocument>(instance)->put_async(args[0].boolVal);
}

HRESULT CreateElement(void* instance, VARIANT* args, VARIANT* result) {
  IXMLDOMElement* element = nullptr;
  const HRESULT answer = Self<IXMLDOMDocument>(instance)->createElement(args[0].bstrVal, &element);
  return PutObject(answer, element, result);
}

HRESULT SetValidateOnParse(void* instance, VARIANT* args, VARIANT*) {
  return Self<IXMLDOMDocument>(instance)->put_validateOnParse(args[0].boolVal);
}

HRESULT Load(void* instance, VARIANT* args, VARIANT* result) {
  // There are two ways to report trouble: a failed HRESULT becomes the error of the call, while
  // success with a false flag reaches the script as an ordinary False. LoadXml and Transform work
  // the same way.
  VARIANT_BOOL loaded = VARIANT_FALSE;
  const HRESULT answer = Self<IXMLDOMDocument>(instance)->load(args[0], &loaded);
  return PutBool(answer, loaded, result);
}

HRESULT LoadXml(void* instance, VARIANT* args, VARIANT* result) {
  VARIANT_BOOL loaded = VARIANT_FALSE;
  const HRESULT answer = Self<IXMLDOMDocument>(instance)->loadXML(args[0].bstrVal, &loaded);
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
  // The type decides, not the number of arguments, so args must have three slots even when the
  // script gives two. Any type but VT_BSTR counts as missing and becomes a null BSTR.
  const BSTR namespace_uri = args[2].vt == VT_BSTR ? args[2].bstrVal : nullptr;
  return Self<IXSLProcessor>(instance)->addParameter(args[0].bstrVal, args[1], namespace_uri);
}

HRESULT AddObject(void* instance, VARIANT* args, VARIANT*) {
  return Self<IXSLProcessor>(instance)->addObject(args[0].pdispVal, args[1].bstrVal);
}

// Works like AppendChild: the argument must be an object that answers for IXMLDOMNode, and the
// reference taken here ends on return.
HRESULT SetStylesheet(void* instance, VARIANT* args, VARIANT*) {
  ComPtr<IXMLDOMNode> node;
  const HRESULT found = NodeArgument(args[0], &node);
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

// EnsureLibraries calls this inside its call_once, so the rows are registered a single time. A
// property that can be read and written has two rows of the same name, told apart by the invoke
// kind.
void RegisterXmlMembers() {
  using namespace members;
  RegisterInterfaceMembers(
      IID_IXMLDOMNode,
      {
          {"nodeName", INVOKE_PROPERTYGET, &NodeName},
          {"nodeValue", INVOKE_PROPERTYGET, &NodeValue},
          {"nodeValue", INVOKE_PROPERTYPUT, &PutNodeValue},
          {"text", INVOKE_PROPERTYGET, &Property<IXMLDOMNode, BSTR, &IXMLDOMNode::get_text>},
          {"text", INVOKE_PROPERTYPUT, &SetText},
          {"xml", INVOKE_PROPERTYGET, &Property<IXMLDOMNode, BSTR, &IXMLDOMNode::get_xml>},
          {"childNodes", INVOKE_PROPERTYGET, &Property<IXMLDOMNode, IXMLDOMNodeList*, &IXMLDOMNode::get_childNodes>},
          {"firstChild", INVOKE_PROPERTYGET, &Property<IXMLDOMNode, IXMLDOMNode*, &IXMLDOMNode::get_firstChild>},
          {"attributes", INVOKE_PROPERTYGET,
           &Property<IXMLDOMNode, IXMLDOMNamedNodeMap*, &IXMLDOMNode::get_attributes>},
          {"appendChild", INVOKE_FUNC, &AppendChild},
          {"cloneNode", INVOKE_FUNC, &CloneNode},
          {"selectNodes", INVOKE_FUNC, &SelectNodes},
          {"selectSingleNode", INVOKE_FUNC, &SelectSingleNode},
      });
  RegisterInterfaceMembers(
      IID_IXMLDOMNodeList,
      {
          {"length", INVOKE_PROPERTYGET, &Property<IXMLDOMNodeList, int32_t, &IXMLDOMNodeList::get_length>},
          {"item", INVOKE_FUNC, &NodeBy<IXMLDOMNodeList, int32_t, &IXMLDOMNodeList::get_item>},
      });
  // NodeBy serves both lookups: with BSTR it reads a name, with int32_t a position. The interface
  // in each row's template arguments must match the IID above, since Self casts to it.
  RegisterInterfaceMembers(
      IID_IXMLDOMNamedNodeMap,
      {
          {"getNamedItem", INVOKE_FUNC, &NodeBy<IXMLDOMNamedNodeMap, BSTR, &IXMLDOMNamedNodeMap::getNamedItem>},
          {"length", INVOKE_PROPERTYGET, &Property<IXMLDOMNamedNodeMap, int32_t, &IXMLDOMNamedNodeMap::get_length>},
          {"item", INVOKE_FUNC, &NodeBy<IXMLDOMNamedNodeMap, int32_t, &IXMLDOMNamedNodeMap::get_item>},
      });
  // NodeName casts to IXMLDOMNode, which holds for these rows too because IXMLDOMElement derives
  // from it.
  RegisterInterfaceMembers(IID_IXMLDOMElement, {
                                                   {"tagName", INVOKE_PROPERTYGET, &NodeName},
                                                   {"getAttribute", INVOKE_FUNC, &GetAttribute},
                                                   {"setAttribute", INVOKE_FUNC, &SetAttribute},
                                               });
  RegisterInterfaceMembers(
      IID_IXMLDOMParseError,
      {
          {"errorCode", INVOKE_PROPERTYGET, &Property<IXMLDOMParseError, int32_t, &IXMLDOMParseError::get_errorCode>},
          {"reason", INVOKE_PROPERTYGET, &Property<IXMLDOMParseError, BSTR, &IXMLDOMParseError::get_reason>},
          {"line", INVOKE_PROPERTYGET, &Property<IXMLDOMParseError, int32_t, &IXMLDOMParseError::get_line>},
          {"linepos", INVOKE_PROPERTYGET, &Property<IXMLDOMParseError, int32_t, &IXMLDOMParseError::get_linepos>},
          {"srcText", INVOKE_PROPERTYGET, &Property<IXMLDOMParseError, BSTR, &IXMLDOMParseError::get_srcText>},
      });
  RegisterInterfaceMembers(
      IID_IXMLDOMDocument,
      {
          {"documentElement", INVOKE_PROPERTYGET,
           &Property<IXMLDOMDocument, IXMLDOMElement*, &IXMLDOMDocument::get_documentElement>},
          {"parseError", INVOKE_PROPERTYGET,
           &Property<IXMLDOMDocument, IXMLDOMParseError*, &IXMLDOMDocument::get_parseError>},
          {"async", INVOKE_PROPERTYPUT, &SetAsync},
          {"async", INVOKE_PROPERTYGET, &Property<IXMLDOMDocument, VARIANT_BOOL, &IXMLDOMDocument::get_async>},
          {"createElement", INVOKE_FUNC, &CreateElement},
          {"loadXML", INVOKE_FUNC, &LoadXml},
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
  // The stylesheet is set by reference, as putref_stylesheet takes a node and not a plain value.
  RegisterInterfaceMembers(IID_IXSLTemplate, {
                                                 {"stylesheet", INVOKE_PROPERTYPUTREF, &SetStylesheet},
                                                 {"createProcessor", INVOKE_FUNC, &CreateProcessor},
                                             });
}

}  // namespace platform::xml
