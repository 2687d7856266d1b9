// The XML document object model and XSLT as component objects, over
// libxml2 and libxslt: documents ("Msxml2.DOMDocument.6.0" and the
// free-threaded "Msxml2.FreeThreadedDOMDocument.6.0"), their elements, node
// lists and parse errors, and compiled stylesheets ("Msxml2.XSLTemplate.6.0")
// with their processors. Interfaces keep their published identifiers.
//
// Documents load from bytes only, with no network access and no external
// entity of any kind. A document may be read and cloned by many threads at
// once while nobody changes it; a caller who changes a document owns it
// (a private clone). Every node keeps its document's storage alive, so a
// document released while another thread still clones its element stays
// valid until the last node goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/com.h"
#include "platform/com_stream.h"
#include "platform/com_variant.h"
#include "platform/typeinfo.h"

namespace platform {

extern const Guid IID_IXMLDOMNode;
extern const Guid IID_IXMLDOMNodeList;
extern const Guid IID_IXMLDOMNamedNodeMap;
extern const Guid IID_IXMLDOMElement;
extern const Guid IID_IXMLDOMParseError;
extern const Guid IID_IXMLDOMDocument;
extern const Guid IID_IXMLDOMDocument2;
extern const Guid IID_IXSLTemplate;
extern const Guid IID_IXSLProcessor;

class IXMLDOMNodeList;
class IXMLDOMNamedNodeMap;

// Any node: text, serialisation, deep copy, XPath selection below it, its
// children and attributes, and new children.
class IXMLDOMNode : public DispatchOwnTypeInfo {
 public:
  const Guid& DispatchIid() const override { return IID_IXMLDOMNode; }
  // The text of the node and its descendants.
  virtual HRESULT get_text(BSTR* text) = 0;
  // Replaces the node's content by one text (elements: all children).
  virtual HRESULT put_text(BSTR text) = 0;
  // The value of a text, comment, attribute or processing-instruction
  // node; elements and documents have none and refuse it with E_FAIL.
  virtual HRESULT put_nodeValue(VARIANT value) = 0;
  // The node and, when deep, its descendants serialised as XML.
  virtual HRESULT get_xml(BSTR* xml) = 0;
  // A copy of the node (with its subtree when deep) that belongs to no tree.
  virtual HRESULT cloneNode(VARIANT_BOOL deep, IXMLDOMNode** clone) = 0;
  // The nodes an XPath expression selects, the node being the context.
  virtual HRESULT selectNodes(BSTR query, IXMLDOMNodeList** list) = 0;
  // The children in order, as a list that follows later changes of the
  // tree.
  virtual HRESULT get_childNodes(IXMLDOMNodeList** list) = 0;
  // The first child; S_FALSE and null when there is none.
  virtual HRESULT get_firstChild(IXMLDOMNode** child) = 0;
  // An element's attributes, following later changes; S_FALSE and null
  // for any other node.
  virtual HRESULT get_attributes(IXMLDOMNamedNodeMap** attributes) = 0;
  // Makes the node the last child of this one and hands it back: a node of
  // the same document moves (out of its old place), a node of another
  // document is copied in with its subtree and the copy is handed back.
  // E_FAIL for what cannot be a child here: a document or an attribute, a
  // node below an element or text, a second root element of a document, a
  // node that would become its own descendant.
  virtual HRESULT appendChild(IXMLDOMNode* new_child, IXMLDOMNode** appended) = 0;

 protected:
  ~IXMLDOMNode() = default;
};

// The result of selectNodes.
class IXMLDOMNodeList : public DispatchOwnTypeInfo {
 public:
  const Guid& DispatchIid() const override { return IID_IXMLDOMNodeList; }
  virtual HRESULT get_length(int32_t* length) = 0;
  // The index-th node (from 0); S_FALSE and null past the end.
  virtual HRESULT get_item(int32_t index, IXMLDOMNode** node) = 0;

 protected:
  ~IXMLDOMNodeList() = default;
};

// The attributes of an element, by name or position; they follow later
// changes of the element.
class IXMLDOMNamedNodeMap : public DispatchOwnTypeInfo {
 public:
  const Guid& DispatchIid() const override { return IID_IXMLDOMNamedNodeMap; }
  // The attribute of that name (with its prefix when it has one); S_FALSE
  // and null when there is none.
  virtual HRESULT getNamedItem(BSTR name, IXMLDOMNode** attribute) = 0;
  virtual HRESULT get_length(int32_t* length) = 0;
  // The index-th attribute (from 0); S_FALSE and null past the end.
  virtual HRESULT get_item(int32_t index, IXMLDOMNode** attribute) = 0;

 protected:
  ~IXMLDOMNamedNodeMap() = default;
};

// An element: attributes by name.
class IXMLDOMElement : public IXMLDOMNode {
 public:
  const Guid& DispatchIid() const override { return IID_IXMLDOMElement; }
  // VT_BSTR with the value, or S_FALSE with VT_NULL when there is none.
  virtual HRESULT getAttribute(BSTR name, VARIANT* value) = 0;
  // Sets the attribute to a VT_BSTR value.
  virtual HRESULT setAttribute(BSTR name, VARIANT value) = 0;

 protected:
  ~IXMLDOMElement() = default;
};

// Why the last load failed; errorCode 0 after a load that succeeded.
class IXMLDOMParseError : public DispatchOwnTypeInfo {
 public:
  const Guid& DispatchIid() const override { return IID_IXMLDOMParseError; }
  virtual HRESULT get_errorCode(int32_t* code) = 0;
  virtual HRESULT get_line(int32_t* line) = 0;
  virtual HRESULT get_linepos(int32_t* column) = 0;
  // The text of the source line where the error was found.
  virtual HRESULT get_srcText(BSTR* text) = 0;
  virtual HRESULT get_reason(BSTR* reason) = 0;

 protected:
  ~IXMLDOMParseError() = default;
};

// A document.
class IXMLDOMDocument : public IXMLDOMNode {
 public:
  // Loads always complete before load returns; the flag (true at first) is
  // kept and read back.
  virtual HRESULT put_async(VARIANT_BOOL async) = 0;
  virtual HRESULT get_async(VARIANT_BOOL* async) = 0;
  // Whether load checks the document against its DTD when the DTD
  // declares elements (on at first); a document without such a DTD loads
  // either way.
  virtual HRESULT put_validateOnParse(VARIANT_BOOL validate) = 0;
  // Parses the bytes of a VT_ARRAY | VT_UI1 value (encoding from the byte
  // order mark or the declaration): S_OK with VARIANT_TRUE, or S_FALSE with
  // VARIANT_FALSE and an empty document when the bytes are not a
  // well-formed document (get_parseError tells why).
  virtual HRESULT load(VARIANT source, VARIANT_BOOL* loaded) = 0;
  // Parses a text as load parses bytes; the text is characters already, so
  // an encoding its declaration names is not applied.
  virtual HRESULT loadXML(BSTR text, VARIANT_BOOL* loaded) = 0;
  virtual HRESULT get_parseError(IXMLDOMParseError** error) = 0;
  // The root element; S_FALSE and null when there is none.
  virtual HRESULT get_documentElement(IXMLDOMElement** element) = 0;
  // Makes a copy of the element the root element of this document.
  virtual HRESULT putref_documentElement(IXMLDOMElement* element) = 0;
  // A new element of this document, in no tree until it is appended;
  // E_FAIL for a name that is not an XML name.
  virtual HRESULT createElement(BSTR tag_name, IXMLDOMElement** element) = 0;

 protected:
  ~IXMLDOMDocument() = default;
};

// A document with second-level properties.
class IXMLDOMDocument2 : public IXMLDOMDocument {
 public:
  const Guid& DispatchIid() const override { return IID_IXMLDOMDocument2; }
  // "ProhibitDTD" (VT_BOOL: a document with a DTD fails to load; true at
  // first), "SelectionLanguage" (VT_BSTR "XPath"), "AllowXsltScript"
  // (VT_BOOL: a stylesheet compiled from the document runs its JScript
  // blocks; false at first) and "AllowDocumentFunction" (VT_BOOL); any
  // other name or value is E_INVALIDARG.
  virtual HRESULT setProperty(BSTR name, VARIANT value) = 0;

 protected:
  ~IXMLDOMDocument2() = default;
};

// One run of a compiled stylesheet.
class IXSLProcessor : public DispatchOwnTypeInfo {
 public:
  const Guid& DispatchIid() const override { return IID_IXSLProcessor; }
  // The document to transform (VT_DISPATCH or VT_UNKNOWN).
  virtual HRESULT put_input(VARIANT input) = 0;
  // What receives the output (VT_UNKNOWN or VT_DISPATCH): a document of
  // this layer, whose tree becomes the result tree; or a stream (IStream or
  // ISequentialStream) that receives the output bytes, encoded as the
  // stylesheet's output says.
  virtual HRESULT put_output(VARIANT output) = 0;
  // Runs the stylesheet: S_OK with VARIANT_TRUE, or a failure with the
  // reason in the thread's error object.
  virtual HRESULT transform(VARIANT_BOOL* done) = 0;
  // A top-level parameter of the stylesheet (empty namespace only): a text
  // as a string, a number, a boolean; a later value of a name replaces the
  // earlier one. E_INVALIDARG for any other value type.
  virtual HRESULT addParameter(BSTR name, VARIANT value, BSTR namespace_uri) = 0;
  // An object whose members the stylesheet calls as extension functions
  // of the namespace: each call is one IDispatch::Invoke by the member's
  // name with the arguments as texts, numbers and booleans (a node-set as
  // the text of its first node); the result comes back as a text, number
  // or boolean. A failed call stops the transform with its reason.
  virtual HRESULT addObject(IDispatch* object, BSTR namespace_uri) = 0;

 protected:
  ~IXSLProcessor() = default;
};

// A compiled stylesheet, shared by the processors made from it.
class IXSLTemplate : public DispatchOwnTypeInfo {
 public:
  const Guid& DispatchIid() const override { return IID_IXSLTemplate; }
  // Compiles a copy of the stylesheet document, with its JScript blocks
  // when the document allows scripts ("AllowXsltScript"); a block that
  // does not compile fails with its message and line. Each function of such
  // a block is an extension function of the block's namespace, called in a
  // fresh heap under the processor's limits with texts, numbers and
  // booleans (a node-set as the text of its first node); a throw stops the
  // transform with the script's message and line.
  virtual HRESULT putref_stylesheet(IXMLDOMNode* stylesheet) = 0;
  virtual HRESULT createProcessor(IXSLProcessor** processor) = 0;

 protected:
  ~IXSLTemplate() = default;
};

// What a processor made for the engine may do beyond a plain transform:
// document() reads files below read_root only (its real path; empty: no
// file at all), never the network; a transform running longer than
// time_limit_ms (0: no limit) is stopped and fails; each call of a
// stylesheet script runs in a heap of at most script_heap_bytes (0: no
// limit).
struct XslLimits {
  std::string read_root;
  uint32_t time_limit_ms = 0;
  size_t script_heap_bytes = 0;
  // Asked while a stylesheet script runs; true ends it (the host restarts
  // or shuts down), with or without a time limit.
  std::function<bool()> stop = nullptr;
};
// Sets the limits of a processor of this layer; E_INVALIDARG for another.
HRESULT SetXslLimits(IXSLProcessor* processor, const XslLimits& limits);

// Names the file a document of this layer was loaded from, as MSXML
// knows it when it reads the file itself: address is the file's path
// relative to the processors' read root. document() in a stylesheet
// compiled from the document, or given one of its nodes, then resolves a
// relative reference against that file's folder. E_INVALIDARG for another
// document.
HRESULT SetDocumentAddress(IXMLDOMDocument* document, const std::string& address);

// The class factories of the class registry.
HRESULT CreateDomDocument(const Guid& iid, void** object);
HRESULT CreateFreeThreadedDomDocument(const Guid& iid, void** object);
HRESULT CreateXslTemplate(const Guid& iid, void** object);

}  // namespace platform
