// Nodes, elements and node lists of the XML layer: the lists of selections,
// children and attributes, and the moves and copies of appended children.
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <algorithm>

#include "platform/libxml_ptr.h"
#include "platform/msxml_impl.h"

namespace platform {

const Guid IID_IXMLDOMNode = {0x2933BF80, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
const Guid IID_IXMLDOMNodeList = {0x2933BF82, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
const Guid IID_IXMLDOMNamedNodeMap = {0x2933BF83, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
const Guid IID_IXMLDOMElement = {0x2933BF86, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};

namespace xml {
namespace {

const xmlChar* X(const std::string& text) { return reinterpret_cast<const xmlChar*>(text.c_str()); }

// A BSTR of a libxml2 text.
BSTR TakeText(XmlTextOwner text) { return BstrFromUtf8(text ? reinterpret_cast<const char*>(text.get()) : ""); }

// The node at a position of a chain of siblings (children, or attributes,
// whose records begin as nodes do), or null past its end.
xmlNodePtr NthInChain(xmlNodePtr first, int32_t index) {
  if (index < 0) return nullptr;
  xmlNodePtr node = first;
  for (; node && index > 0; --index) node = node->next;
  return node;
}

int32_t ChainLength(xmlNodePtr first) {
  int32_t length = 0;
  for (xmlNodePtr node = first; node; node = node->next) ++length;
  return length;
}

// Hands out the node at a position of a chain: S_FALSE and null past its
// end.
HRESULT GiveNth(const DocPtr& state, xmlNodePtr first, int32_t index, IXMLDOMNode** node) {
  if (!node) return Hr(E_POINTER);
  xmlNodePtr found = NthInChain(first, index);
  *node = found ? WrapNode(state, found) : nullptr;
  return found ? kOk : Hr(S_FALSE);
}

// The nodes a selection found, or the children of a node as they are at
// each call (so that list follows children appended or removed after it
// was handed out); either keeps the document alive.
class DomNodeList final : public IXMLDOMNodeList {
 public:
  DomNodeList(DocPtr state, std::vector<xmlNodePtr> nodes) : state_(std::move(state)), nodes_(std::move(nodes)) {}
  DomNodeList(DocPtr state, xmlNodePtr parent) : state_(std::move(state)), parent_(parent) {}

  HRESULT QueryInterface(const Guid& iid, void** object) override {
    return AnswerInterface(static_cast<IXMLDOMNodeList*>(this), iid, {&IID_IDispatch, &IID_IXMLDOMNodeList}, object);
  }
  uint32_t AddRef() override { return count_.Add(); }
  uint32_t Release() override { return ReleaseCounted(this, count_); }
  HRESULT get_length(int32_t* length) override {
    if (!length) return Hr(E_POINTER);
    *length = parent_ ? ChainLength(parent_->children) : static_cast<int32_t>(nodes_.size());
    return kOk;
  }
  HRESULT get_item(int32_t index, IXMLDOMNode** node) override {
    if (parent_) return GiveNth(state_, parent_->children, index, node);
    if (!node) return Hr(E_POINTER);
    *node = nullptr;
    if (index < 0 || static_cast<size_t>(index) >= nodes_.size()) return Hr(S_FALSE);
    *node = WrapNode(state_, nodes_[index]);
    return kOk;
  }

 private:
  ComRefCount count_;
  DocPtr state_;
  std::vector<xmlNodePtr> nodes_;
  xmlNodePtr parent_ = nullptr;
};

// The attributes of an element as they are at each call.
class DomAttributeMap final : public IXMLDOMNamedNodeMap {
 public:
  DomAttributeMap(DocPtr state, xmlNodePtr element) : state_(std::move(state)), element_(element) {}

  HRESULT QueryInterface(const Guid& iid, void** object) override {
    return AnswerInterface(static_cast<IXMLDOMNamedNodeMap*>(this), iid, {&IID_IDispatch, &IID_IXMLDOMNamedNodeMap},
                           object);
  }
  uint32_t AddRef() override { return count_.Add(); }
  uint32_t Release() override { return ReleaseCounted(this, count_); }
  HRESULT getNamedItem(BSTR name, IXMLDOMNode** attribute) override {
    if (!attribute) return Hr(E_POINTER);
    *attribute = nullptr;
    const std::string wanted = Utf8(name);
    for (xmlNodePtr node = First(); node; node = node->next) {
      if (QualifiedName(node) == wanted) {
        *attribute = WrapNode(state_, node);
        return kOk;
      }
    }
    return Hr(S_FALSE);
  }
  HRESULT get_length(int32_t* length) override {
    if (!length) return Hr(E_POINTER);
    *length = ChainLength(First());
    return kOk;
  }
  HRESULT get_item(int32_t index, IXMLDOMNode** attribute) override {
    return GiveNth(state_, First(), index, attribute);
  }

 private:
  xmlNodePtr First() const { return reinterpret_cast<xmlNodePtr>(element_->properties); }

  ComRefCount count_;
  DocPtr state_;
  xmlNodePtr element_;
};

// The name a node of each kind answers when it has none of its own.
struct FixedNodeName {
  xmlElementType type;
  const char* name;
};
constexpr FixedNodeName kFixedNodeNames[] = {
    {XML_TEXT_NODE, "#text"},         {XML_CDATA_SECTION_NODE, "#cdata-section"},     {XML_COMMENT_NODE, "#comment"},
    {XML_DOCUMENT_NODE, "#document"}, {XML_DOCUMENT_FRAG_NODE, "#document-fragment"},
};

// Why a node cannot become the last child of parent, or null when it can.
const char* ChildRefusal(xmlNodePtr parent, xmlNodePtr child) {
  if (parent->type != XML_ELEMENT_NODE && parent->type != XML_DOCUMENT_NODE) {
    return "This node cannot have children.";
  }
  switch (child->type) {
    case XML_ELEMENT_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
      break;
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
      if (parent->type == XML_DOCUMENT_NODE) return "Text cannot be a child of the document.";
      break;
    default:
      return "This node cannot be inserted as a child.";
  }
  if (parent->type == XML_DOCUMENT_NODE && child->type == XML_ELEMENT_NODE) {
    xmlNodePtr root = xmlDocGetRootElement(reinterpret_cast<xmlDocPtr>(parent));
    if (root && root != child) return "Only one top level element is allowed in an XML document.";
  }
  for (xmlNodePtr above = parent; above; above = above->parent) {
    if (above == child) return "A node cannot be inserted below itself.";
  }
  return nullptr;
}

// Links a node that is in no tree as the last child of parent. Unlike
// xmlAddChild it never merges a text node into a text before it: the
// appended node keeps existing for the objects that point at it.
void LinkLastChild(xmlNodePtr parent, xmlNodePtr child) {
  child->parent = parent;
  child->next = nullptr;
  child->prev = parent->last;
  if (parent->last) {
    parent->last->next = child;
  } else {
    parent->children = child;
  }
  parent->last = child;
}

// Whether the node holds a value of its own (not an element or document).
bool HasValue(xmlNodePtr node) {
  switch (node->type) {
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
    case XML_ATTRIBUTE_NODE:
      return true;
    default:
      return false;
  }
}

// Sets the value of a node that has one; an attribute keeps the text as it
// is (no entity references are read from it).
void SetValue(xmlNodePtr node, const std::string& value) {
  if (node->type == XML_ATTRIBUTE_NODE) {
    auto* attribute = reinterpret_cast<xmlAttrPtr>(node);
    if (attribute->parent) xmlSetNsProp(attribute->parent, attribute->ns, attribute->name, X(value));
    return;
  }
  xmlNodeSetContent(node, X(value));
}

}  // namespace

HRESULT NodeBase::GetText(BSTR* text) {
  if (!text) return Hr(E_POINTER);
  *text = TakeText(XmlTextOwner(xmlNodeGetContent(node_)));
  return kOk;
}

HRESULT NodeBase::PutText(BSTR text) {
  const std::string value = Utf8(text);
  if (HasValue(node_)) {
    SetValue(node_, value);
    return kOk;
  }
  if (node_->type != XML_ELEMENT_NODE) return ReportError(Hr(E_FAIL), "IXMLDOMNode", "This node has no text to set.");
  while (node_->children) state_->Orphan(node_->children);
  xmlAddChild(node_, xmlNewDocText(state_->doc, X(value)));
  return kOk;
}

HRESULT NodeBase::PutNodeValue(const VARIANT& value) {
  if (!HasValue(node_)) {
    return ReportError(Hr(E_FAIL), "IXMLDOMNode", "This operation cannot be performed on an element or document node.");
  }
  if (value.vt != VT_BSTR) return Hr(E_INVALIDARG);
  SetValue(node_, Utf8(value.bstrVal));
  return kOk;
}

HRESULT NodeBase::GetXml(BSTR* xml) {
  if (!xml) return Hr(E_POINTER);
  XmlBufferOwner buffer(xmlBufferCreate());
  if (!buffer) return Hr(E_OUTOFMEMORY);
  if (node_->type == XML_DOCUMENT_NODE) {
    for (xmlNodePtr child = node_->children; child; child = child->next) {
      xmlNodeDump(buffer.get(), state_->doc, child, 0, 0);
      xmlBufferCat(buffer.get(), BAD_CAST "\n");
    }
  } else {
    xmlNodeDump(buffer.get(), state_->doc, node_, 0, 0);
  }
  *xml = BstrFromUtf8(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())));
  return kOk;
}

HRESULT NodeBase::SelectNodes(BSTR query, IXMLDOMNodeList** list) {
  if (!list) return Hr(E_POINTER);
  *list = nullptr;
  ErrorCapture capture;
  XPathContextOwner context(xmlXPathNewContext(state_->doc));
  if (!context) return Hr(E_OUTOFMEMORY);
  context->node = node_;
  const XPathObjectOwner result(xmlXPathEvalExpression(X(Utf8(query)), context.get()));
  if (!result || result->type != XPATH_NODESET) {
    return ReportError(Hr(E_FAIL), "IXMLDOMNode::selectNodes",
                       capture.Reason("The expression does not give a node set."));
  }
  std::vector<xmlNodePtr> nodes;
  if (result->nodesetval) {
    for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
      xmlNodePtr node = result->nodesetval->nodeTab[i];
      // Namespace nodes are copies that die with the result: not handed out.
      if (node && node->type != XML_NAMESPACE_DECL) nodes.push_back(node);
    }
  }
  *list = new DomNodeList(state_, std::move(nodes));
  return kOk;
}

HRESULT NodeBase::GetChildNodes(IXMLDOMNodeList** list) {
  if (!list) return Hr(E_POINTER);
  *list = new DomNodeList(state_, node_);
  return kOk;
}

HRESULT NodeBase::GetFirstChild(IXMLDOMNode** child) { return GiveNth(state_, node_->children, 0, child); }

HRESULT NodeBase::GetAttributes(IXMLDOMNamedNodeMap** attributes) {
  if (!attributes) return Hr(E_POINTER);
  *attributes = nullptr;
  if (node_->type != XML_ELEMENT_NODE) return Hr(S_FALSE);
  *attributes = new DomAttributeMap(state_, node_);
  return kOk;
}

HRESULT NodeBase::AppendChild(IXMLDOMNode* new_child, IXMLDOMNode** appended) {
  if (appended) *appended = nullptr;
  auto* source = dynamic_cast<NodeBase*>(new_child);
  if (!source) return Hr(E_INVALIDARG);
  xmlNodePtr child = source->node();
  if (const char* refusal = ChildRefusal(node_, child)) {
    return ReportError(Hr(E_FAIL), "IXMLDOMNode::appendChild", refusal);
  }
  if (child->doc == state_->doc) {
    // A node of this document moves: out of its old place, or out of the
    // nodes kept aside while in no tree.
    std::vector<xmlNodePtr>& aside = state_->orphans;
    aside.erase(std::remove(aside.begin(), aside.end(), child), aside.end());
    xmlUnlinkNode(child);
  } else {
    child = xmlDocCopyNode(child, state_->doc, 1);
    if (!child) return Hr(E_OUTOFMEMORY);
  }
  LinkLastChild(node_, child);
  // Namespaces declared only above the old place are declared anew.
  if (child->type == XML_ELEMENT_NODE) xmlReconciliateNs(state_->doc, child);
  if (appended) *appended = WrapNode(state_, child);
  return kOk;
}

HRESULT DomNode::QueryInterface(const Guid& iid, void** object) {
  if (!object) return Hr(E_POINTER);
  if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IXMLDOMNode ||
      (iid == IID_IXMLDOMElement && node_->type == XML_ELEMENT_NODE)) {
    AddRef();
    *object = static_cast<IXMLDOMElement*>(this);
    return kOk;
  }
  *object = nullptr;
  return Hr(E_NOINTERFACE);
}

uint32_t DomNode::Release() { return ReleaseCounted(this, count_); }

HRESULT DomNode::cloneNode(VARIANT_BOOL deep, IXMLDOMNode** clone) {
  if (!clone) return Hr(E_POINTER);
  *clone = nullptr;
  DocPtr fragment = NewDocState();
  // Names of the copy are interned in a dictionary of its own, as a parse
  // interns them: far fewer allocations than a copy without one.
  fragment->doc->dict = xmlDictCreate();
  xmlNodePtr copy = xmlDocCopyNode(node_, fragment->doc, deep ? 1 : 2);
  if (!copy) return Hr(E_OUTOFMEMORY);
  if (copy->type == XML_ELEMENT_NODE) {
    xmlDocSetRootElement(fragment->doc, copy);
  } else {
    fragment->orphans.push_back(copy);
  }
  *clone = WrapNode(fragment, copy);
  return kOk;
}

HRESULT DomNode::getAttribute(BSTR name, VARIANT* value) {
  if (!value) return Hr(E_POINTER);
  VariantInit(value);
  XmlTextOwner text(xmlGetProp(node_, X(Utf8(name))));
  if (!text) {
    value->vt = VT_NULL;
    return Hr(S_FALSE);
  }
  value->vt = VT_BSTR;
  value->bstrVal = TakeText(std::move(text));
  return kOk;
}

HRESULT DomNode::setAttribute(BSTR name, VARIANT value) {
  if (value.vt != VT_BSTR) return Hr(E_INVALIDARG);
  const std::string attribute = Utf8(name);
  if (xmlValidateName(X(attribute), 0) != 0) {
    return ReportError(Hr(E_INVALIDARG), "IXMLDOMElement::setAttribute", "The attribute name is not valid.");
  }
  if (!xmlSetProp(node_, X(attribute), X(Utf8(value.bstrVal)))) return Hr(E_FAIL);
  return kOk;
}

IXMLDOMNode* WrapNode(const DocPtr& state, xmlNodePtr node) { return new DomNode(state, node); }

std::string QualifiedName(xmlNodePtr node) {
  for (const FixedNodeName& row : kFixedNodeNames) {
    if (row.type == node->type) return row.name;
  }
  std::string name = node->name ? reinterpret_cast<const char*>(node->name) : "";
  if (node->ns && node->ns->prefix) name = reinterpret_cast<const char*>(node->ns->prefix) + (":" + name);
  return name;
}

}  // namespace xml
}  // namespace platform
