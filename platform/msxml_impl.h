// Internals shared by the files of the XML layer: the counted storage of a
// libxml2 document, the per-call error capture, and the node and document
// objects.
#pragma once

#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxslt/security.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/msxml.h"

namespace platform::xml {

// Initialises libxml2 and libxslt once, before any thread uses them: the
// parser, an external-entity loader that refuses everything, the routing
// of libxslt's messages to the calling thread's capture, and the XSLT
// security preferences.
void EnsureLibraries();

// Hooks the transforms into libxslt, once from EnsureLibraries: the
// read-file check of the security preferences, the loader of document()
// and the per-instruction check of the time limit.
void InstallTransformHooks(xsltSecurityPrefsPtr prefs);

// A libxml2 document and the nodes taken out of its tree while objects may
// still point at them; all are freed with the last reference. An xmlDoc has
// no count of its own, so every object that points into one holds this.
struct DocState {
  explicit DocState(xmlDocPtr document) : doc(document) {}
  DocState(const DocState&) = delete;
  DocState& operator=(const DocState&) = delete;
  ~DocState();
  // Keeps a node that left the tree until the document goes.
  void Orphan(xmlNodePtr node);

  xmlDocPtr doc;
  std::vector<xmlNodePtr> orphans;
};
using DocPtr = std::shared_ptr<DocState>;

// A new empty document.
DocPtr NewDocState();
// Readies a document its owner is about to share: one without a declared
// encoding gets the UTF-8 one (so its text serialises as characters rather
// than character references), and the "xml" namespace declaration that
// libxml2 otherwise adds on the first lookup of that prefix, even while
// only copying, is added now.
void PrepareDocument(xmlDocPtr doc);

// The first error of one call into libxml2 or libxslt.
struct CapturedError {
  bool set = false;
  int line = 0;
  int column = 0;
  std::string reason;
  std::string src_text;
};

// Collects the errors of libxml2 and libxslt raised on this thread while it
// lives, and restores the previous handlers when it ends.
class ErrorCapture {
 public:
  ErrorCapture();
  ErrorCapture(const ErrorCapture&) = delete;
  ErrorCapture& operator=(const ErrorCapture&) = delete;
  ~ErrorCapture();

  const CapturedError& first() const { return first_; }
  // Records an error unless one is recorded already.
  void Record(int line, int column, std::string reason, std::string src_text);
  // Records a message text (libxslt's messages come in pieces).
  void AppendMessage(const std::string& text);
  // The reason of the first error, or the messages, or fallback.
  std::string Reason(const char* fallback) const;

 private:
  static void OnStructured(void* self, xmlErrorPtr error);

  CapturedError first_;
  std::string messages_;
  xmlStructuredErrorFunc old_structured_;
  void* old_structured_context_;
  xmlGenericErrorFunc old_generic_;
  void* old_generic_context_;
  ErrorCapture* outer_;
};

// The text of the line around position in the buffer [base, end), at most
// a few kilobytes of it.
std::string LineAround(const xmlChar* base, const xmlChar* position, const xmlChar* end);

// Common parts of the node and document objects: counting, the document
// storage and the node they stand for.
class NodeBase {
 public:
  NodeBase(DocPtr state, xmlNodePtr node) : state_(std::move(state)), node_(node) {}
  virtual ~NodeBase() = default;

  const DocPtr& state() const { return state_; }
  xmlNodePtr node() const { return node_; }

 protected:
  HRESULT GetText(BSTR* text);
  HRESULT PutText(BSTR text);
  HRESULT PutNodeValue(const VARIANT& value);
  HRESULT GetXml(BSTR* xml);
  HRESULT SelectNodes(BSTR query, IXMLDOMNodeList** list);
  HRESULT GetChildNodes(IXMLDOMNodeList** list);
  HRESULT GetFirstChild(IXMLDOMNode** child);
  HRESULT GetAttributes(IXMLDOMNamedNodeMap** attributes);
  HRESULT AppendChild(IXMLDOMNode* new_child, IXMLDOMNode** appended);

  ComRefCount count_;
  DocPtr state_;
  xmlNodePtr node_;
};

// A node of a tree; offers IXMLDOMElement when it is an element.
class DomNode final : public IXMLDOMElement, public NodeBase {
 public:
  DomNode(DocPtr state, xmlNodePtr node) : NodeBase(std::move(state), node) {}

  HRESULT QueryInterface(const Guid& iid, void** object) override;
  uint32_t AddRef() override { return count_.Add(); }
  uint32_t Release() override;

  HRESULT get_text(BSTR* text) override { return GetText(text); }
  HRESULT put_text(BSTR text) override { return PutText(text); }
  HRESULT put_nodeValue(VARIANT value) override { return PutNodeValue(value); }
  HRESULT get_xml(BSTR* xml) override { return GetXml(xml); }
  HRESULT cloneNode(VARIANT_BOOL deep, IXMLDOMNode** clone) override;
  HRESULT selectNodes(BSTR query, IXMLDOMNodeList** list) override { return SelectNodes(query, list); }
  HRESULT get_childNodes(IXMLDOMNodeList** list) override { return GetChildNodes(list); }
  HRESULT get_firstChild(IXMLDOMNode** child) override { return GetFirstChild(child); }
  HRESULT get_attributes(IXMLDOMNamedNodeMap** attributes) override { return GetAttributes(attributes); }
  HRESULT appendChild(IXMLDOMNode* new_child, IXMLDOMNode** appended) override {
    return AppendChild(new_child, appended);
  }
  HRESULT getAttribute(BSTR name, VARIANT* value) override;
  HRESULT setAttribute(BSTR name, VARIANT value) override;

  // Elements are described as elements, other nodes as plain nodes.
  const Guid& DispatchIid() const override {
    return node_->type == XML_ELEMENT_NODE ? IID_IXMLDOMElement : IID_IXMLDOMNode;
  }

  // Moves the node into another document (putref_documentElement when
  // nobody else points into the node's own storage).
  void Rehome(DocPtr state) { state_ = std::move(state); }

 private:
};

// A new node object with one reference, as IXMLDOMNode.
IXMLDOMNode* WrapNode(const DocPtr& state, xmlNodePtr node);

// The name a node is known by: an element's or attribute's name with its
// namespace prefix, "#text" and the like for nodes without a name of
// their own.
std::string QualifiedName(xmlNodePtr node);

// The UTF-8 form of a BSTR argument, as libxml2 wants it.
inline std::string Utf8(BSTR text) { return Utf8FromBstr(text); }

// The document object behind a document interface of this layer, or null.
class DomDocument;
DomDocument* AsDocument(IUnknown* object);
DocPtr DocumentState(DomDocument* document);
// Makes tree (owned from now on) the document's tree, as a load does.
void ReplaceDocumentTree(DomDocument* document, xmlDocPtr tree);
// Whether the document's "AllowXsltScript" property is on.
bool AllowsXsltScript(DomDocument* document);

// Registers the C++ members the generic Invoke calls for the interfaces of
// this layer; once, from EnsureLibraries.
void RegisterXmlMembers();

}  // namespace platform::xml
