// Documents of the XML layer: loading bytes with libxml2, properties, the
// parse error, the root element and the document classes.
#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/uri.h>

#include <climits>

#include "platform/libxml_ptr.h"
#include "platform/msxml_impl.h"

namespace platform {

const Guid IID_IXMLDOMParseError = {0x3EFAA426, 0x272F, 0x11D2, {0x83, 0x6F, 0x00, 0x00, 0xF8, 0x7A, 0x77, 0x82}};
const Guid IID_IXMLDOMDocument = {0x2933BF81, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
const Guid IID_IXMLDOMDocument2 = {0x2933BF95, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};

namespace xml {
namespace {

// No network, and never XML_PARSE_HUGE, so libxml2's limits on entity
// amplification, nesting depth and text sizes hold. Texts shorter than two
// pointers live inside their node (XML_PARSE_COMPACT) instead of in an
// allocation of their own: a document of many short values needs fewer
// and smaller allocations, which is most of what a large parse costs.
// libxml2's tree functions, which every change of the tree goes through,
// move such a text out of its node before changing it.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOENT | XML_PARSE_COMPACT;

const char kDtdProhibited[] = "DTD is prohibited.";

// Why the last load failed, or errorCode 0.
class DomParseError final : public IXMLDOMParseError {
 public:
  DomParseError(int32_t code, const CapturedError& error) : code_(code), error_(error) {}

  HRESULT QueryInterface(const Guid& iid, void** object) override {
    return AnswerInterface(static_cast<IXMLDOMParseError*>(this), iid, {&IID_IDispatch, &IID_IXMLDOMParseError}, object);
  }
  uint32_t AddRef() override { return count_.Add(); }
  uint32_t Release() override { return ReleaseCounted(this, count_); }
  HRESULT get_errorCode(int32_t* code) override { return Give(code, code_); }
  HRESULT get_line(int32_t* line) override { return Give(line, error_.line); }
  HRESULT get_linepos(int32_t* column) override { return Give(column, error_.column); }
  HRESULT get_srcText(BSTR* text) override { return GiveText(text, error_.src_text); }
  HRESULT get_reason(BSTR* reason) override { return GiveText(reason, error_.reason); }

 private:
  static HRESULT Give(int32_t* out, int32_t value) {
    if (!out) return Hr(E_POINTER);
    *out = value;
    return kOk;
  }
  static HRESULT GiveText(BSTR* out, const std::string& text) {
    if (!out) return Hr(E_POINTER);
    *out = BstrFromUtf8(text);
    return kOk;
  }

  ComRefCount count_;
  int32_t code_;
  CapturedError error_;
};

// What one load knows besides the parser: the capture and the DTD rule.
struct LoadContext {
  ErrorCapture* capture;
  bool prohibit_dtd;
  internalSubsetSAXFunc default_subset;
};

// The parser's handler of "<!DOCTYPE": with DTDs prohibited the parse stops
// before any declaration is read.
void OnInternalSubset(void* parser_context, const xmlChar* name, const xmlChar* external_id,
                      const xmlChar* system_id) {
  auto* parser = static_cast<xmlParserCtxtPtr>(parser_context);
  auto* load = static_cast<LoadContext*>(parser->_private);
  if (!load->prohibit_dtd) {
    if (load->default_subset) load->default_subset(parser_context, name, external_id, system_id);
    return;
  }
  xmlParserInputPtr input = parser->input;
  load->capture->Record(input ? input->line : 0, input ? input->col : 0, kDtdProhibited,
                        input ? LineAround(input->base, input->cur, input->end) : std::string());
  xmlStopParser(parser);
}

// Whether the document's DTD declares elements, so that there is a
// structure to check against (a DTD that only declares entities has none).
bool DeclaresElements(const xmlDtd* dtd) { return dtd && dtd->elements; }

// Checks a document whose DTD declares elements against it; a document
// without such a DTD is valid. False with the first error in the capture.
bool ValidAgainstDtd(xmlDocPtr doc, ErrorCapture* capture) {
  if (!DeclaresElements(doc->intSubset) && !DeclaresElements(doc->extSubset)) return true;
  ValidOwner valid(xmlNewValidCtxt());
  if (!valid) {
    capture->Record(0, 0, "There is not enough memory for the validation.", {});
    return false;
  }
  if (xmlValidateDocument(valid.get(), doc) == 1 && !capture->first().set) return true;
  if (!capture->first().set) capture->Record(0, 0, capture->Reason("The document is not valid."), {});
  return false;
}

// Parses bytes into a document, checked against its DTD when validate is
// set; null with the first error in the capture. Bytes that are UTF-8
// whatever their declaration says (a text handed over as characters) are
// read as such.
XmlDocOwner ParseBytes(const uint8_t* bytes, size_t size, bool prohibit_dtd, bool validate, ErrorCapture* capture,
                       bool utf8_whatever_declared = false) {
  if (size > static_cast<size_t>(INT_MAX)) {
    capture->Record(0, 0, "The document is too large.", {});
    return nullptr;
  }
  ParserOwner parser(xmlNewParserCtxt());
  if (!parser) {
    capture->Record(0, 0, "There is not enough memory for the parser.", {});
    return nullptr;
  }
  LoadContext load{capture, prohibit_dtd, parser->sax->internalSubset};
  parser->_private = &load;
  parser->sax->internalSubset = &OnInternalSubset;
  XmlDocOwner doc(xmlCtxtReadMemory(parser.get(), reinterpret_cast<const char*>(bytes), static_cast<int>(size),
                                    nullptr, utf8_whatever_declared ? "UTF-8" : nullptr,
                                    kParseOptions | (utf8_whatever_declared ? XML_PARSE_IGNORE_ENC : 0)));
  if (doc && parser->wellFormed && !capture->first().set && (!validate || ValidAgainstDtd(doc.get(), capture))) {
    PrepareDocument(doc.get());
    return doc;
  }
  if (!capture->first().set) capture->Record(0, 0, capture->Reason("The document is not well-formed."), {});
  return nullptr;
}

}  // namespace

// A document object; both document classes make one.
class DomDocument final : public IXMLDOMDocument2, public NodeBase {
 public:
  DomDocument() : NodeBase(NewDocState(), nullptr) { node_ = reinterpret_cast<xmlNodePtr>(state_->doc); }

  HRESULT QueryInterface(const Guid& iid, void** object) override {
    return AnswerInterface(static_cast<IXMLDOMDocument2*>(this), iid, {&IID_IDispatch, &IID_IXMLDOMNode, &IID_IXMLDOMDocument, &IID_IXMLDOMDocument2}, object);
  }
  uint32_t AddRef() override { return count_.Add(); }
  uint32_t Release() override { return ReleaseCounted(this, count_); }

  HRESULT get_text(BSTR* text) override { return GetText(text); }
  HRESULT put_text(BSTR text) override { return PutText(text); }
  HRESULT put_nodeValue(VARIANT value) override { return PutNodeValue(value); }
  HRESULT get_xml(BSTR* xml) override { return GetXml(xml); }
  HRESULT selectNodes(BSTR query, IXMLDOMNodeList** list) override { return SelectNodes(query, list); }
  HRESULT get_childNodes(IXMLDOMNodeList** list) override { return GetChildNodes(list); }
  HRESULT get_firstChild(IXMLDOMNode** child) override { return GetFirstChild(child); }
  HRESULT get_attributes(IXMLDOMNamedNodeMap** attributes) override { return GetAttributes(attributes); }
  HRESULT appendChild(IXMLDOMNode* new_child, IXMLDOMNode** appended) override {
    return AppendChild(new_child, appended);
  }

  HRESULT cloneNode(VARIANT_BOOL deep, IXMLDOMNode** clone) override {
    if (!clone) return Hr(E_POINTER);
    *clone = nullptr;
    XmlDocOwner copy(xmlCopyDoc(state_->doc, deep ? 1 : 0));
    if (!copy) return Hr(E_OUTOFMEMORY);
    auto* document = new DomDocument;
    document->Adopt(std::make_shared<DocState>(copy.release()));
    document->prohibit_dtd_ = prohibit_dtd_;
    document->validate_ = validate_;
    document->allow_xslt_script_ = allow_xslt_script_;
    document->async_ = async_;
    *clone = document;
    return kOk;
  }

  // Loads always complete before load returns, whatever the flag says.
  HRESULT put_async(VARIANT_BOOL async) override {
    async_ = async != VARIANT_FALSE;
    return kOk;
  }

  HRESULT get_async(VARIANT_BOOL* async) override {
    if (!async) return Hr(E_POINTER);
    *async = async_ ? VARIANT_TRUE : VARIANT_FALSE;
    return kOk;
  }

  HRESULT put_validateOnParse(VARIANT_BOOL validate) override {
    validate_ = validate != VARIANT_FALSE;
    return kOk;
  }

  HRESULT load(VARIANT source, VARIANT_BOOL* loaded) override {
    if (loaded) *loaded = VARIANT_FALSE;
    if (source.vt != (VT_ARRAY | VT_UI1) || !source.parray || source.parray->cDims != 1) return Hr(E_INVALIDARG);
    void* data = nullptr;
    if (Failed(SafeArrayAccessData(source.parray, &data))) return Hr(E_INVALIDARG);
    const HRESULT result =
        LoadBytes(static_cast<const uint8_t*>(data), source.parray->rgsabound[0].cElements, false, loaded);
    SafeArrayUnaccessData(source.parray);
    return result;
  }

  HRESULT loadXML(BSTR text, VARIANT_BOOL* loaded) override {
    if (loaded) *loaded = VARIANT_FALSE;
    const std::string bytes = Utf8(text);
    return LoadBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), true, loaded);
  }

  HRESULT get_parseError(IXMLDOMParseError** error) override {
    if (!error) return Hr(E_POINTER);
    if (!parse_error_) parse_error_ = ComPtr<IXMLDOMParseError>(new DomParseError(0, CapturedError{}));
    parse_error_->AddRef();
    *error = parse_error_.get();
    return kOk;
  }

  HRESULT get_documentElement(IXMLDOMElement** element) override {
    if (!element) return Hr(E_POINTER);
    *element = nullptr;
    xmlNodePtr root = xmlDocGetRootElement(state_->doc);
    if (!root) return Hr(S_FALSE);
    *element = static_cast<DomNode*>(WrapNode(state_, root));
    return kOk;
  }

  HRESULT putref_documentElement(IXMLDOMElement* element) override {
    auto* source = dynamic_cast<DomNode*>(element);
    if (!source || source->node()->type != XML_ELEMENT_NODE) return Hr(E_INVALIDARG);
    xmlNodePtr node = source->node();
    const DocPtr& from = source->state();
    if (from.use_count() == 1 && from->doc->children == node && node->next == nullptr && ShareDictionary(*from)) {
      // A clone nobody else points into: the tree moves over, uncopied.
      xmlUnlinkNode(node);
      xmlSetTreeDoc(node, state_->doc);
      source->Rehome(state_);
    } else {
      node = xmlDocCopyNode(node, state_->doc, 1);
      if (!node) return Hr(E_OUTOFMEMORY);
    }
    if (xmlNodePtr old = xmlDocSetRootElement(state_->doc, node)) state_->Orphan(old);
    return kOk;
  }

  HRESULT createElement(BSTR tag_name, IXMLDOMElement** element) override {
    if (!element) return Hr(E_POINTER);
    *element = nullptr;
    const std::string name = Utf8(tag_name);
    if (xmlValidateName(reinterpret_cast<const xmlChar*>(name.c_str()), 0) != 0) {
      return ReportError(Hr(E_FAIL), "IXMLDOMDocument::createElement", "The element name is not valid.");
    }
    xmlNodePtr node = xmlNewDocNode(state_->doc, nullptr, reinterpret_cast<const xmlChar*>(name.c_str()), nullptr);
    if (!node) return Hr(E_OUTOFMEMORY);
    // In no tree until it is appended: the storage keeps it meanwhile.
    state_->orphans.push_back(node);
    *element = static_cast<DomNode*>(WrapNode(state_, node));
    return kOk;
  }

  HRESULT setProperty(BSTR name, VARIANT value) override {
    const std::string property = Utf8(name);
    if (property == "SelectionLanguage") {
      if (value.vt == VT_BSTR && Utf8(value.bstrVal) == "XPath") return kOk;
      return ReportError(Hr(E_INVALIDARG), "IXMLDOMDocument2::setProperty", "Only XPath is a selection language.");
    }
    // document() reads only what the processor's limits allow, so its
    // switch is accepted without changing anything.
    if (property != "ProhibitDTD" && property != "AllowXsltScript" && property != "AllowDocumentFunction") {
      return ReportError(Hr(E_INVALIDARG), "IXMLDOMDocument2::setProperty", "Unknown property '" + property + "'.");
    }
    if (value.vt != VT_BOOL) return Hr(E_INVALIDARG);
    if (property == "ProhibitDTD") prohibit_dtd_ = value.boolVal != VARIANT_FALSE;
    if (property == "AllowXsltScript") allow_xslt_script_ = value.boolVal != VARIANT_FALSE;
    return kOk;
  }

  bool allow_xslt_script() const { return allow_xslt_script_; }

  // Takes tree as this document's tree; what pointed into the old one
  // keeps it.
  void TakeTree(xmlDocPtr tree) {
    PrepareDocument(tree);
    Adopt(std::make_shared<DocState>(tree));
    parse_error_.Reset();
  }

 private:
  // Whether nodes of the other storage may move into this document: both
  // intern their names in one dictionary, or this document is still empty
  // and takes the other's dictionary on.
  bool ShareDictionary(const DocState& other) {
    xmlDocPtr doc = state_->doc;
    if (doc->dict == other.doc->dict) return true;
    if (doc->dict || doc->children) return false;
    doc->dict = other.doc->dict;
    xmlDictReference(doc->dict);
    return true;
  }

  // Parses bytes into this document's new tree (load and loadXML): S_OK,
  // or S_FALSE with an empty document and the parse error kept.
  HRESULT LoadBytes(const uint8_t* bytes, size_t size, bool utf8_whatever_declared, VARIANT_BOOL* loaded) {
    ErrorCapture capture;
    XmlDocOwner doc = ParseBytes(bytes, size, prohibit_dtd_, validate_, &capture, utf8_whatever_declared);
    if (!doc) {
      Adopt(NewDocState());
      parse_error_ = ComPtr<IXMLDOMParseError>(new DomParseError(static_cast<int32_t>(XML_E_PARSE), capture.first()));
      return Hr(S_FALSE);
    }
    Adopt(std::make_shared<DocState>(doc.release()));
    parse_error_.Reset();
    if (loaded) *loaded = VARIANT_TRUE;
    return kOk;
  }

  // Makes the storage this document's tree.
  void Adopt(DocPtr state) {
    state_ = std::move(state);
    node_ = reinterpret_cast<xmlNodePtr>(state_->doc);
  }

  bool prohibit_dtd_ = true;
  bool validate_ = true;
  // Whether a stylesheet compiled from this document runs its script
  // blocks.
  bool allow_xslt_script_ = false;
  bool async_ = true;
  ComPtr<IXMLDOMParseError> parse_error_;
};

DomDocument* AsDocument(IUnknown* object) { return dynamic_cast<DomDocument*>(object); }

DocPtr DocumentState(DomDocument* document) { return document->state(); }

bool AllowsXsltScript(DomDocument* document) { return document->allow_xslt_script(); }

void ReplaceDocumentTree(DomDocument* document, xmlDocPtr tree) { document->TakeTree(tree); }

namespace {

HRESULT NewDocument(const Guid& iid, void** object) {
  if (!object) return Hr(E_POINTER);
  EnsureLibraries();
  auto* document = new DomDocument;
  const HRESULT result = document->QueryInterface(iid, object);
  document->Release();
  return result;
}

}  // namespace
}  // namespace xml

HRESULT SetDocumentAddress(IXMLDOMDocument* document, const std::string& address) {
  xml::DomDocument* ours = xml::AsDocument(document);
  if (!ours) return Hr(E_INVALIDARG);
  xmlDocPtr doc = xml::DocumentState(ours)->doc;
  if (doc->URL) xmlFree(const_cast<xmlChar*>(doc->URL));
  // A path that is no URI as it stands (a blank in it) is escaped.
  doc->URL = xmlPathToURI(reinterpret_cast<const xmlChar*>(address.c_str()));
  return kOk;
}

HRESULT CreateDomDocument(const Guid& iid, void** object) { return xml::NewDocument(iid, object); }

HRESULT CreateFreeThreadedDomDocument(const Guid& iid, void** object) { return xml::NewDocument(iid, object); }

}  // namespace platform
