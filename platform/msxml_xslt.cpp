// Compiled stylesheets and their processors over libxslt. A template
// compiles a copy of the stylesheet document (libxslt takes the document it
// compiles as its own); processors share the compiled form. Script blocks
// (msxsl:script) have no libxslt counterpart: a call of one of their
// functions stops the transform with an error naming the function.
#include <libxml/xpathInternals.h>
#include <libxslt/extensions.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "platform/libxml_ptr.h"
#include "platform/msxml_impl.h"

namespace platform {

const Guid IID_IXSLTemplate = {0x2933BF93, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
const Guid IID_IXSLProcessor = {0x2933BF92, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};

namespace xml {
namespace {

// The namespace of script blocks and their "implements-prefix" attribute.
const xmlChar kScriptNamespace[] = "urn:schemas-microsoft-com:xslt";

// A compiled stylesheet with the namespaces its script blocks implement.
struct Stylesheet {
  StylesheetOwner style;
  std::vector<std::string> script_namespaces;
};

// The namespaces that the stylesheet's top-level script blocks implement.
std::vector<std::string> ScriptNamespaces(xmlDocPtr doc) {
  std::vector<std::string> namespaces;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  if (!root) return namespaces;
  for (xmlNodePtr child = root->children; child; child = child->next) {
    if (child->type != XML_ELEMENT_NODE || !child->ns || !xmlStrEqual(child->ns->href, kScriptNamespace) ||
        !xmlStrEqual(child->name, BAD_CAST "script")) {
      continue;
    }
    const XmlTextOwner prefix(xmlGetProp(child, BAD_CAST "implements-prefix"));
    if (xmlNsPtr ns = prefix ? xmlSearchNs(doc, child, prefix.get()) : nullptr) {
      namespaces.emplace_back(reinterpret_cast<const char*>(ns->href));
    }
  }
  return namespaces;
}

// What the function lookup of one transform knows.
struct Lookup {
  xmlXPathFuncLookupFunc next;
  void* next_data;
  const std::vector<std::string>* script_namespaces;
};

// Stands for every function of a script block: stops the transform with an
// error that names the function.
void RefuseScriptFunction(xmlXPathParserContextPtr parser, int arguments) {
  xsltTransformContextPtr transform = xsltXPathGetTransformContext(parser);
  const char* name = reinterpret_cast<const char*>(parser->context->function);
  const char* uri = reinterpret_cast<const char*>(parser->context->functionURI);
  xsltTransformError(transform, nullptr, nullptr,
                     "The function '%s' of the namespace '%s' is implemented by an msxsl:script block; script blocks "
                     "cannot run here.\n",
                     name ? name : "", uri ? uri : "");
  if (transform) transform->state = XSLT_STATE_STOPPED;
  for (int i = 0; i < arguments; ++i) xmlXPathFreeObject(valuePop(parser));
  valuePush(parser, xmlXPathNewCString(""));
}

xmlXPathFunction FindFunction(void* data, const xmlChar* name, const xmlChar* uri) {
  auto* lookup = static_cast<Lookup*>(data);
  if (uri) {
    const std::string text(reinterpret_cast<const char*>(uri));
    const auto& scripts = *lookup->script_namespaces;
    if (std::find(scripts.begin(), scripts.end(), text) != scripts.end()) return &RefuseScriptFunction;
  }
  return lookup->next ? lookup->next(lookup->next_data, name, uri) : nullptr;
}

// libxslt's messages of one transform go to the capture.
void OnTransformMessage(void* capture, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  static_cast<ErrorCapture*>(capture)->AppendMessage(text);
}

class XslProcessor final : public IXSLProcessor {
 public:
  explicit XslProcessor(std::shared_ptr<const Stylesheet> stylesheet) : stylesheet_(std::move(stylesheet)) {}

  HRESULT QueryInterface(const Guid& iid, void** object) override {
    return AnswerInterface(static_cast<IXSLProcessor*>(this), iid, {&IID_IDispatch, &IID_IXSLProcessor}, object);
  }
  uint32_t AddRef() override { return count_.Add(); }
  uint32_t Release() override { return ReleaseCounted(this, count_); }

  HRESULT put_input(VARIANT input) override {
    if ((input.vt != VT_DISPATCH && input.vt != VT_UNKNOWN) || !input.punkVal) return Hr(E_INVALIDARG);
    IUnknown* object = input.vt == VT_DISPATCH ? input.pdispVal : input.punkVal;
    if (!AsDocument(object)) return Hr(E_INVALIDARG);
    object->AddRef();
    input_ = ComPtr<IUnknown>(object);
    return kOk;
  }

  HRESULT put_output(VARIANT output) override {
    if ((output.vt != VT_DISPATCH && output.vt != VT_UNKNOWN) || !output.punkVal) return Hr(E_INVALIDARG);
    IUnknown* object = output.vt == VT_DISPATCH ? output.pdispVal : output.punkVal;
    ComPtr<ISequentialStream> stream;
    const HRESULT result = object->QueryInterface(IID_ISequentialStream, stream.OutVoid());
    if (Failed(result)) return result;
    output_ = stream;
    return kOk;
  }

  HRESULT transform(VARIANT_BOOL* done) override {
    if (done) *done = VARIANT_FALSE;
    if (!input_ || !output_) {
      return ReportError(Hr(E_FAIL), "IXSLProcessor::transform", "The input document or the output stream is missing.");
    }
    const DocPtr input = DocumentState(AsDocument(input_.get()));
    ErrorCapture capture;
    std::string bytes;
    if (!Run(input->doc, &capture, &bytes)) {
      return ReportError(Hr(XSLT_E_FAILED), "IXSLProcessor::transform", capture.Reason("The transform failed."));
    }
    const HRESULT written = output_->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr);
    if (Failed(written)) return written;
    if (done) *done = VARIANT_TRUE;
    return kOk;
  }

 private:
  // Applies the stylesheet to the document and serialises the result as
  // its output element says; false with the reason in the capture.
  bool Run(xmlDocPtr doc, ErrorCapture* capture, std::string* bytes) const {
    xsltStylesheetPtr style = stylesheet_->style.get();
    const TransformOwner context(xsltNewTransformContext(style, doc));
    if (!context) return false;
    xsltSetTransformErrorFunc(context.get(), capture, &OnTransformMessage);
    xmlXPathContextPtr xpath = context->xpathCtxt;
    Lookup lookup{xpath->funcLookupFunc, xpath->funcLookupData, &stylesheet_->script_namespaces};
    xmlXPathRegisterFuncLookup(xpath, &FindFunction, &lookup);
    const XmlDocOwner result(xsltApplyStylesheetUser(style, doc, nullptr, nullptr, nullptr, context.get()));
    if (!result || context->state != XSLT_STATE_OK) return false;
    xmlChar* text = nullptr;
    int size = 0;
    const int saved = xsltSaveResultToString(&text, &size, result.get(), style);
    const XmlTextOwner owned(text);
    if (saved != 0 || size < 0) return false;
    bytes->assign(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
    return true;
  }

  ComRefCount count_;
  std::shared_ptr<const Stylesheet> stylesheet_;
  ComPtr<IUnknown> input_;
  ComPtr<ISequentialStream> output_;
};

class XslTemplate final : public IXSLTemplate {
 public:
  HRESULT QueryInterface(const Guid& iid, void** object) override {
    return AnswerInterface(static_cast<IXSLTemplate*>(this), iid, {&IID_IDispatch, &IID_IXSLTemplate}, object);
  }
  uint32_t AddRef() override { return count_.Add(); }
  uint32_t Release() override { return ReleaseCounted(this, count_); }

  HRESULT putref_stylesheet(IXMLDOMNode* stylesheet) override {
    DomDocument* document = AsDocument(stylesheet);
    if (!document) return Hr(E_INVALIDARG);
    const DocPtr source = DocumentState(document);
    ErrorCapture capture;
    XmlDocOwner copy(xmlCopyDoc(source->doc, 1));
    if (!copy) return Hr(E_OUTOFMEMORY);
    auto built = std::make_shared<Stylesheet>();
    built->script_namespaces = ScriptNamespaces(copy.get());
    // A compiled stylesheet owns the document it was made from.
    built->style.reset(xsltParseStylesheetDoc(copy.get()));
    if (built->style) copy.release();
    if (!built->style || built->style->errors) {
      return ReportError(Hr(XSLT_E_FAILED), "IXSLTemplate::putref_stylesheet",
                         capture.Reason("The stylesheet could not be compiled."));
    }
    stylesheet_ = std::move(built);
    return kOk;
  }

  HRESULT createProcessor(IXSLProcessor** processor) override {
    if (!processor) return Hr(E_POINTER);
    *processor = nullptr;
    if (!stylesheet_) return ReportError(Hr(E_FAIL), "IXSLTemplate::createProcessor", "No stylesheet is set.");
    *processor = new XslProcessor(stylesheet_);
    return kOk;
  }

 private:
  ComRefCount count_;
  std::shared_ptr<const Stylesheet> stylesheet_;
};

}  // namespace
}  // namespace xml

HRESULT CreateXslTemplate(const Guid& iid, void** object) {
  if (!object) return Hr(E_POINTER);
  xml::EnsureLibraries();
  auto* created = new xml::XslTemplate;
  const HRESULT result = created->QueryInterface(iid, object);
  created->Release();
  return result;
}

}  // namespace platform
