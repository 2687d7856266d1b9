// Compiled stylesheets and their processors over libxslt. A template
// compiles a copy of the stylesheet document (libxslt takes the document it
// compiles as its own); processors share the compiled form. Script blocks
// (msxsl:script) in JScript are compiled with the template when its
// document allows scripts, and their functions run as extension functions
// of the block's namespace, each call in a fresh limited heap with plain
// values; a call into any other block stops the transform with an error
// naming the function. Objects
// added to a processor answer the extension functions of their namespace
// through IDispatch; document() reads files below the processor's read
// root only, and a time limit stops a transform that runs too long.
#include <libxml/uri.h>
#include <libxml/xpathInternals.h>
#include <libxslt/documents.h>
#include <libxslt/extensions.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/variables.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "platform/activescript.h"
#include "platform/beneath.h"
#include "platform/libxml_ptr.h"
#include "platform/msxml_impl.h"
#include "platform/scriptdeadline.h"

namespace platform {

const Guid IID_IXSLTemplate = {0x2933BF93, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
const Guid IID_IXSLProcessor = {0x2933BF92, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};

namespace xml {
namespace {

// The namespace of script blocks and their "implements-prefix" attribute.
const xmlChar kScriptNamespace[] = "urn:schemas-microsoft-com:xslt";

// The namespace of the top-level script blocks that implement it: the
// compiled text of its blocks, or (script null) why its functions are
// refused.
struct ScriptNamespace {
  std::string uri;
  // The blocks' language when one of them is not JScript.
  std::string other_language;
  std::string source;
  std::shared_ptr<const PlainScript> script;
};

// A compiled stylesheet with the namespaces its script blocks implement.
struct Stylesheet {
  StylesheetOwner style;
  std::vector<ScriptNamespace> scripts;
};

// Whether a script block's language attribute names JScript (an absent
// attribute does).
bool IsJScript(const xmlChar* language) {
  return !language || xmlStrcasecmp(language, BAD_CAST kJScriptProgId) == 0 ||
         xmlStrcasecmp(language, BAD_CAST kJavaScriptProgId) == 0;
}

// The namespaces that the stylesheet's top-level script blocks implement,
// with the text of their blocks in document order.
std::vector<ScriptNamespace> ScriptBlocks(xmlDocPtr doc) {
  std::vector<ScriptNamespace> namespaces;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  if (!root) return namespaces;
  for (xmlNodePtr child = root->children; child; child = child->next) {
    if (child->type != XML_ELEMENT_NODE || !child->ns || !xmlStrEqual(child->ns->href, kScriptNamespace) ||
        !xmlStrEqual(child->name, BAD_CAST "script")) {
      continue;
    }
    const XmlTextOwner prefix(xmlGetProp(child, BAD_CAST "implements-prefix"));
    xmlNsPtr ns = prefix ? xmlSearchNs(doc, child, prefix.get()) : nullptr;
    if (!ns) continue;
    const std::string uri(reinterpret_cast<const char*>(ns->href));
    auto found = std::find_if(namespaces.begin(), namespaces.end(),
                              [&](const ScriptNamespace& held) { return held.uri == uri; });
    if (found == namespaces.end()) found = namespaces.insert(namespaces.end(), ScriptNamespace{uri, {}, {}, {}});
    const XmlTextOwner language(xmlGetProp(child, BAD_CAST "language"));
    if (!IsJScript(language.get()) && found->other_language.empty()) {
      found->other_language = reinterpret_cast<const char*>(language.get());
    }
    const XmlTextOwner text(xmlNodeGetContent(child));
    if (!found->source.empty()) found->source += '\n';
    if (text) found->source += reinterpret_cast<const char*>(text.get());
  }
  return namespaces;
}

// Compiles the JScript namespaces when scripts are allowed; false with the
// reason when one does not compile.
bool CompileScripts(std::vector<ScriptNamespace>* namespaces, bool allowed, std::string* reason) {
  for (ScriptNamespace& space : *namespaces) {
    if (allowed && space.other_language.empty()) {
      PlainScriptFailure failure;
      space.script = PlainScript::Compile(space.source, &failure);
      if (!space.script) {
        *reason = "The msxsl:script block of the namespace '" + space.uri + "' does not compile: " +
                  failure.message + " (line " + std::to_string(failure.line) + " of the script).";
        return false;
      }
    }
    space.source.clear();
  }
  return true;
}

// An object added to a processor and the namespace of its functions.
struct ExtensionObject {
  std::string namespace_uri;
  ComPtr<IDispatch> object;
};

// A top-level parameter: its name and either a text or an XPath
// expression (numbers and booleans).
struct UserParameter {
  std::string name;
  std::string value;
  bool text = true;
};

// What the hooks of one running transform know; the transform context's
// user data points at it.
struct RunState {
  const std::vector<ExtensionObject>* objects = nullptr;
  const std::vector<ScriptNamespace>* scripts = nullptr;
  size_t script_heap_bytes = 0;
  const std::function<bool()>* stop_scripts = nullptr;
  // The real path of the directory document() may read below; empty: none.
  std::string read_root;
  bool timed = false;
  std::chrono::steady_clock::time_point deadline;
  uint32_t time_limit_ms = 0;
  uint32_t ticks = 0;
  bool timed_out = false;
};

RunState* RunOf(xsltTransformContextPtr transform) {
  return transform ? static_cast<RunState*>(transform->_private) : nullptr;
}

// Stops the transform with a message.
void StopTransform(xsltTransformContextPtr transform, const std::string& message) {
  xsltTransformError(transform, nullptr, nullptr, "%s\n", message.c_str());
  if (transform) transform->state = XSLT_STATE_STOPPED;
}

// The path with its links resolved; empty when it does not exist.
std::string RealPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return {};
  std::string resolved(real);
  std::free(real);
  return resolved;
}

// The path of a file a stylesheet names, resolved with its links against
// the read root; false when it is not below the root (or does not exist).
// relative is the path below the root.
bool ResolveBelowRoot(const std::string& root, const char* path, std::string* relative) {
  if (root.empty() || !path || !*path) return false;
  const std::string candidate = path[0] == '/' ? std::string(path) : root + "/" + path;
  const std::string resolved = RealPath(candidate);
  if (resolved.size() <= root.size() + 1 || resolved.compare(0, root.size(), root) != 0 ||
      resolved[root.size()] != '/') {
    return false;
  }
  if (relative) *relative = resolved.substr(root.size() + 1);
  return true;
}

// The read-file check of the security preferences: only below the read
// root of the running transform.
int CheckFileRead(xsltSecurityPrefsPtr, xsltTransformContextPtr transform, const char* path) {
  const RunState* run = RunOf(transform);
  return run && ResolveBelowRoot(run->read_root, path, nullptr) ? 1 : 0;
}

// The loader libxslt had before ours, for stylesheets it imports.
xsltDocLoaderFunc g_library_loader = nullptr;

// The bytes of a file below the root; false when it cannot be read.
bool ReadBelowRoot(const std::string& root, const std::string& relative, std::string* bytes) {
  const BeneathBase base(root);
  if (base.Error() != 0) return false;
  BeneathReader reader(base, relative);
  if (reader.Error() != 0) return false;
  char buffer[16384];
  for (;;) {
    const long got = reader.Read(buffer, sizeof buffer);
    if (got < 0) return false;
    if (got == 0) return true;
    if (bytes->size() + static_cast<size_t>(got) > static_cast<size_t>(INT_MAX)) return false;
    bytes->append(buffer, static_cast<size_t>(got));
  }
}

// Loads what document() names from the file below the read root; other
// loads go to libxslt's own loader.
xmlDocPtr LoadDocument(const xmlChar* uri, xmlDictPtr dict, int options, void* context, xsltLoadType type) {
  if (type != XSLT_LOAD_DOCUMENT) return g_library_loader(uri, dict, options, context, type);
  const RunState* run = RunOf(static_cast<xsltTransformContextPtr>(context));
  if (!run || !uri) return nullptr;
  using UriOwner = FreePtr<xmlURI, xmlFreeURI>;
  const UriOwner parsed(xmlParseURI(reinterpret_cast<const char*>(uri)));
  if (!parsed || (parsed->scheme && std::string(parsed->scheme) != "file") || parsed->server) return nullptr;
  std::string relative;
  std::string bytes;
  if (!ResolveBelowRoot(run->read_root, parsed->path, &relative) || !ReadBelowRoot(run->read_root, relative, &bytes)) {
    return nullptr;
  }
  ParserOwner parser(xmlNewParserCtxt());
  if (!parser) return nullptr;
  if (dict) {
    if (parser->dict) xmlDictFree(parser->dict);
    parser->dict = dict;
    xmlDictReference(dict);
  }
  XmlDocOwner doc(xmlCtxtReadMemory(parser.get(), bytes.data(), static_cast<int>(bytes.size()),
                                    reinterpret_cast<const char*>(uri), nullptr, options | XML_PARSE_NONET));
  if (!doc || !parser->wellFormed) return nullptr;
  return doc.release();
}

// How many instructions pass between two readings of the clock.
constexpr uint32_t kTicksPerClockReading = 32;

// Called by libxslt before each template and instruction of a transform
// with a time limit: past the deadline the transform is stopped.
void OnInstruction(xmlNodePtr, xmlNodePtr, xsltTemplatePtr, xsltTransformContextPtr transform) {
  RunState* run = RunOf(transform);
  if (!run || !run->timed || run->timed_out || ++run->ticks % kTicksPerClockReading != 0) return;
  if (std::chrono::steady_clock::now() < run->deadline) return;
  run->timed_out = true;
  StopTransform(transform, "The transform ran longer than its time limit of " +
                               std::to_string(run->time_limit_ms) + " ms and was stopped.");
}
int OnTemplateCall(xsltTemplatePtr, xmlNodePtr) { return 0; }
void OnTemplateReturn() {}

// What the function lookup of one transform knows.
struct Lookup {
  xmlXPathFuncLookupFunc next;
  void* next_data;
  const std::vector<ScriptNamespace>* scripts;
  const std::vector<ExtensionObject>* objects;
};

// The script namespace of a function's namespace URI, or null.
const ScriptNamespace* FindScriptNamespace(const std::vector<ScriptNamespace>& scripts, const std::string& uri) {
  for (const ScriptNamespace& space : scripts) {
    if (space.uri == uri) return &space;
  }
  return nullptr;
}

// The plain value of an XPath argument: a text, a number or a boolean as
// such, any other value (a node-set) as its string value.
PlainScriptValue PlainArgument(xmlXPathObjectPtr value) {
  switch (value ? value->type : XPATH_UNDEFINED) {
    case XPATH_NUMBER:
      return value->floatval;
    case XPATH_BOOLEAN:
      return value->boolval != 0;
    default: {
      const XmlTextOwner text(value ? xmlXPathCastToString(value) : xmlStrdup(BAD_CAST ""));
      return std::string(text ? reinterpret_cast<const char*>(text.get()) : "");
    }
  }
}

// The XPath value of a script function's result.
xmlXPathObjectPtr PlainResult(const PlainScriptValue& value) {
  if (const bool* flag = std::get_if<bool>(&value)) return xmlXPathNewBoolean(*flag ? 1 : 0);
  if (const double* number = std::get_if<double>(&value)) return xmlXPathNewFloat(*number);
  if (const std::string* text = std::get_if<std::string>(&value)) return xmlXPathNewCString(text->c_str());
  return xmlXPathNewCString("");
}

// Stands for every function of a script block: runs the function of a
// compiled JScript block under the transform's limits, or stops the
// transform with an error that names the function.
void CallScriptFunction(xmlXPathParserContextPtr parser, int arguments) {
  xsltTransformContextPtr transform = xsltXPathGetTransformContext(parser);
  RunState* run = RunOf(transform);
  const std::string name = reinterpret_cast<const char*>(parser->context->function);
  const std::string uri =
      parser->context->functionURI ? reinterpret_cast<const char*>(parser->context->functionURI) : "";
  std::vector<PlainScriptValue> values(static_cast<size_t>(arguments > 0 ? arguments : 0));
  for (size_t i = values.size(); i > 0; --i) {
    const XPathObjectOwner value(valuePop(parser));
    values[i - 1] = PlainArgument(value.get());
  }
  const ScriptNamespace* space = run && run->scripts ? FindScriptNamespace(*run->scripts, uri) : nullptr;
  const std::string function = "The function '" + name + "' of the namespace '" + uri + "'";
  if (!space || !space->script) {
    const std::string why = space && !space->other_language.empty()
                                ? "; only JScript blocks run, this one is in " + space->other_language + "."
                                : "; scripts are not allowed in this stylesheet.";
    StopTransform(transform, function + " is implemented by an msxsl:script block" + why);
    valuePush(parser, xmlXPathNewCString(""));
    return;
  }
  ScriptLimits limits;
  limits.heap_bytes = run->script_heap_bytes;
  if (run->stop_scripts) limits.stop = *run->stop_scripts;
  if (run->timed) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(run->deadline -
                                                                            std::chrono::steady_clock::now());
    limits.time_ms = static_cast<uint32_t>(std::max<int64_t>(left.count(), 1));
  }
  PlainScriptValue result;
  PlainScriptFailure failure;
  if (!space->script->Call(name, values, limits, &result, &failure)) {
    StopTransform(transform, function + " failed at line " + std::to_string(failure.line) +
                                 " of its script: " + failure.message);
    valuePush(parser, xmlXPathNewCString(""));
    return;
  }
  valuePush(parser, PlainResult(result));
}

// The VARIANTs of one member call, cleared when the call is over.
class CallArguments {
 public:
  explicit CallArguments(int count) : slots_(static_cast<size_t>(count > 0 ? count : 0)) {
    for (VARIANT& slot : slots_) VariantInit(&slot);
  }
  CallArguments(const CallArguments&) = delete;
  CallArguments& operator=(const CallArguments&) = delete;
  ~CallArguments() {
    for (VARIANT& slot : slots_) VariantClear(&slot);
  }
  VARIANT* data() { return slots_.empty() ? nullptr : slots_.data(); }
  VARIANT& operator[](size_t i) { return slots_[i]; }

 private:
  std::vector<VARIANT> slots_;
};

// The VARIANT of an XPath value: a text, a number or a boolean; any other
// value (a node-set) as its string value.
void ArgumentVariant(xmlXPathObjectPtr value, VARIANT* out) {
  switch (value ? value->type : XPATH_UNDEFINED) {
    case XPATH_NUMBER:
      out->vt = VT_R8;
      out->dblVal = value->floatval;
      return;
    case XPATH_BOOLEAN:
      out->vt = VT_BOOL;
      out->boolVal = value->boolval ? VARIANT_TRUE : VARIANT_FALSE;
      return;
    default: {
      const XmlTextOwner text(value ? xmlXPathCastToString(value) : xmlStrdup(BAD_CAST ""));
      out->vt = VT_BSTR;
      out->bstrVal = BstrFromUtf8(text ? reinterpret_cast<const char*>(text.get()) : "");
      return;
    }
  }
}

// The XPath value of a member's result; null for a type a stylesheet
// cannot use.
xmlXPathObjectPtr ResultObject(const VARIANT& value) {
  switch (value.vt) {
    case VT_EMPTY:
    case VT_NULL:
      return xmlXPathNewCString("");
    case VT_BSTR:
      return xmlXPathNewCString(Utf8FromBstr(value.bstrVal).c_str());
    case VT_BOOL:
      return xmlXPathNewBoolean(value.boolVal != VARIANT_FALSE);
    case VT_I1: return xmlXPathNewFloat(value.cVal);
    case VT_UI1: return xmlXPathNewFloat(value.bVal);
    case VT_I2: return xmlXPathNewFloat(value.iVal);
    case VT_UI2: return xmlXPathNewFloat(value.uiVal);
    case VT_I4: return xmlXPathNewFloat(value.lVal);
    case VT_INT: return xmlXPathNewFloat(value.intVal);
    case VT_UI4: return xmlXPathNewFloat(value.ulVal);
    case VT_UINT: return xmlXPathNewFloat(value.uintVal);
    case VT_I8: return xmlXPathNewFloat(static_cast<double>(value.llVal));
    case VT_UI8: return xmlXPathNewFloat(static_cast<double>(value.ullVal));
    case VT_R4: return xmlXPathNewFloat(value.fltVal);
    case VT_R8: return xmlXPathNewFloat(value.dblVal);
    default:
      return nullptr;
  }
}

// A result code as the failure texts show it ("0x80010108").
std::string ResultCodeText(HRESULT result) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(result));
  return code;
}

// The description an object gave for the exception of a call (its texts
// freed), or the result code.
std::string ExceptionText(EXCEPINFO& info, HRESULT result) {
  if (info.pfnDeferredFillIn) info.pfnDeferredFillIn(&info);
  std::string text = info.bstrDescription ? Utf8FromBstr(info.bstrDescription) : std::string();
  SysFreeString(info.bstrSource);
  SysFreeString(info.bstrDescription);
  SysFreeString(info.bstrHelpFile);
  if (!text.empty()) return text;
  return ResultCodeText(info.scode ? info.scode : result);
}

// Stands for every function of an added object's namespace: calls the
// member of that name through IDispatch::Invoke.
void CallObjectMember(xmlXPathParserContextPtr parser, int arguments) {
  xsltTransformContextPtr transform = xsltXPathGetTransformContext(parser);
  const RunState* run = RunOf(transform);
  const std::string name = reinterpret_cast<const char*>(parser->context->function);
  const std::string uri =
      parser->context->functionURI ? reinterpret_cast<const char*>(parser->context->functionURI) : "";
  CallArguments slots(arguments);
  // Slot 0 takes the last argument, as Invoke wants them.
  for (int i = 0; i < arguments; ++i) {
    const XPathObjectOwner value(valuePop(parser));
    ArgumentVariant(value.get(), &slots[static_cast<size_t>(i)]);
  }
  const ExtensionObject* found = nullptr;
  if (run && run->objects) {
    for (const ExtensionObject& object : *run->objects) {
      if (object.namespace_uri == uri) found = &object;
    }
  }
  xmlXPathObjectPtr answer = nullptr;
  std::string failure;
  if (!found) {
    failure = "No object answers the functions of the namespace '" + uri + "'.";
  } else {
    Bstr member(name);
    BSTR names[] = {member.get()};
    DISPID id = DISPID_UNKNOWN;
    HRESULT result = found->object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_SYSTEM_DEFAULT, &id);
    if (result == Hr(DISP_E_UNKNOWNNAME)) {
      failure = "The object of the namespace '" + uri + "' has no member '" + name + "'.";
    } else if (Failed(result)) {
      // The object could not look the name up at all (a proxy whose object
      // is gone answers every call with its result): the call failed.
      failure = "The call of '" + name + "' of the namespace '" + uri + "' failed: " + ResultCodeText(result);
    } else {
      DISPPARAMS params{slots.data(), nullptr, static_cast<uint32_t>(arguments), 0};
      VARIANT value;
      VariantInit(&value);
      EXCEPINFO info{};
      uint32_t arg_error = 0;
      result = found->object->Invoke(id, IID_NULL, LOCALE_SYSTEM_DEFAULT, DISPATCH_METHOD, &params, &value, &info,
                                     &arg_error);
      if (Failed(result)) {
        failure = "The call of '" + name + "' of the namespace '" + uri + "' failed: " + ExceptionText(info, result);
      } else if (!(answer = ResultObject(value))) {
        failure = "The member '" + name + "' returned a value a stylesheet cannot use.";
      }
      VariantClear(&value);
    }
  }
  if (!failure.empty()) StopTransform(transform, failure);
  valuePush(parser, answer ? answer : xmlXPathNewCString(""));
}

xmlXPathFunction FindFunction(void* data, const xmlChar* name, const xmlChar* uri) {
  auto* lookup = static_cast<Lookup*>(data);
  if (uri) {
    const std::string text(reinterpret_cast<const char*>(uri));
    if (FindScriptNamespace(*lookup->scripts, text)) return &CallScriptFunction;
    for (const ExtensionObject& object : *lookup->objects) {
      if (object.namespace_uri == text) return &CallObjectMember;
    }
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

// The XPath expression of a number parameter.
std::string NumberExpression(double value) {
  if (std::isnan(value)) return "number('NaN')";
  if (std::isinf(value)) return value > 0 ? "1 div 0" : "-1 div 0";
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  const std::string literal(text);
  return literal.find_first_of("eE") == std::string::npos ? literal : "number('" + literal + "')";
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
    if (AsDocument(object)) {
      object->AddRef();
      output_document_ = ComPtr<IUnknown>(object);
      output_.Reset();
      return kOk;
    }
    ComPtr<ISequentialStream> stream;
    ComPtr<IStream> positioned;
    if (!Failed(object->QueryInterface(IID_IStream, positioned.OutVoid()))) {
      stream = ComPtr<ISequentialStream>(positioned.Detach());
    } else {
      const HRESULT result = object->QueryInterface(IID_ISequentialStream, stream.OutVoid());
      if (Failed(result)) return result;
    }
    output_ = stream;
    output_document_.Reset();
    return kOk;
  }

  HRESULT transform(VARIANT_BOOL* done) override {
    if (done) *done = VARIANT_FALSE;
    if (!input_ || (!output_ && !output_document_)) {
      return ReportError(Hr(E_FAIL), "IXSLProcessor::transform", "The input document or the output stream is missing.");
    }
    const DocPtr input = DocumentState(AsDocument(input_.get()));
    ErrorCapture capture;
    XmlDocOwner result = Run(input->doc, &capture);
    std::string bytes;
    if (!result || (output_ && !Serialise(result.get(), &bytes))) {
      return ReportError(Hr(XSLT_E_FAILED), "IXSLProcessor::transform", capture.Reason("The transform failed."));
    }
    if (output_document_) {
      ReplaceDocumentTree(AsDocument(output_document_.get()), result.release());
    } else {
      const HRESULT written = output_->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr);
      if (Failed(written)) return written;
    }
    if (done) *done = VARIANT_TRUE;
    return kOk;
  }

  HRESULT addParameter(BSTR name, VARIANT value, BSTR namespace_uri) override {
    const std::string key = Utf8(name);
    if (key.empty()) return ReportError(Hr(E_INVALIDARG), "IXSLProcessor::addParameter", "A parameter needs a name.");
    if (SysStringLen(namespace_uri) != 0) {
      return ReportError(Hr(E_INVALIDARG), "IXSLProcessor::addParameter",
                         "Parameters of a namespace are not supported.");
    }
    UserParameter parameter{key, {}, true};
    VARIANT number;
    VariantInit(&number);
    switch (value.vt) {
      case VT_EMPTY:
      case VT_NULL:
        break;
      case VT_BSTR:
        parameter.value = Utf8(value.bstrVal);
        break;
      case VT_BOOL:
        parameter.value = value.boolVal != VARIANT_FALSE ? "true()" : "false()";
        parameter.text = false;
        break;
      default: {
        xmlXPathObjectPtr converted = ResultObject(value);
        if (!converted || converted->type != XPATH_NUMBER) {
          if (converted) xmlXPathFreeObject(converted);
          return ReportError(Hr(E_INVALIDARG), "IXSLProcessor::addParameter",
                             "The value of the parameter '" + key + "' has a type a stylesheet cannot use.");
        }
        parameter.value = NumberExpression(converted->floatval);
        parameter.text = false;
        xmlXPathFreeObject(converted);
        break;
      }
    }
    auto same = std::find_if(parameters_.begin(), parameters_.end(),
                             [&](const UserParameter& held) { return held.name == key; });
    if (same != parameters_.end()) {
      *same = std::move(parameter);
    } else {
      parameters_.push_back(std::move(parameter));
    }
    return kOk;
  }

  HRESULT addObject(IDispatch* object, BSTR namespace_uri) override {
    const std::string uri = Utf8(namespace_uri);
    if (!object || uri.empty()) return Hr(E_INVALIDARG);
    object->AddRef();
    ComPtr<IDispatch> held(object);
    for (ExtensionObject& existing : objects_) {
      if (existing.namespace_uri == uri) {
        existing.object = std::move(held);
        return kOk;
      }
    }
    objects_.push_back(ExtensionObject{uri, std::move(held)});
    return kOk;
  }

  void SetLimits(const XslLimits& limits) { limits_ = limits; }

 private:
  // Applies the stylesheet to the document: the result tree, or null with
  // the reason in the capture.
  XmlDocOwner Run(xmlDocPtr doc, ErrorCapture* capture) const {
    xsltStylesheetPtr style = stylesheet_->style.get();
    const TransformOwner context(xsltNewTransformContext(style, doc));
    if (!context) return nullptr;
    xsltSetTransformErrorFunc(context.get(), capture, &OnTransformMessage);
    xsltSetCtxtSecurityPrefs(xsltGetDefaultSecurityPrefs(), context.get());
    RunState run;
    run.objects = &objects_;
    run.scripts = &stylesheet_->scripts;
    run.script_heap_bytes = limits_.script_heap_bytes;
    if (limits_.stop) run.stop_scripts = &limits_.stop;
    if (!limits_.read_root.empty()) run.read_root = RealPath(limits_.read_root);
    // The transform's deadline also bounds the waits of the host objects
    // it calls (the Request object's Sleep).
    std::optional<ScriptDeadline> deadline;
    if (limits_.time_limit_ms > 0) {
      run.timed = true;
      run.time_limit_ms = limits_.time_limit_ms;
      run.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits_.time_limit_ms);
      deadline.emplace(run.deadline);
      context->debugStatus = XSLT_DEBUG_RUN;
    }
    context->_private = &run;
    xmlXPathContextPtr xpath = context->xpathCtxt;
    Lookup lookup{xpath->funcLookupFunc, xpath->funcLookupData, &stylesheet_->scripts, &objects_};
    xmlXPathRegisterFuncLookup(xpath, &FindFunction, &lookup);
    for (const UserParameter& parameter : parameters_) {
      const xmlChar* name = BAD_CAST parameter.name.c_str();
      const xmlChar* value = BAD_CAST parameter.value.c_str();
      const int added = parameter.text ? xsltQuoteOneUserParam(context.get(), name, value)
                                       : xsltEvalOneUserParam(context.get(), name, value);
      if (added != 0) return nullptr;
    }
    XmlDocOwner result(xsltApplyStylesheetUser(style, doc, nullptr, nullptr, nullptr, context.get()));
    if (!result || context->state != XSLT_STATE_OK) return nullptr;
    return result;
  }

  // The result tree as the stylesheet's output element says; false when it
  // cannot be written.
  bool Serialise(xmlDocPtr result, std::string* bytes) const {
    xmlChar* text = nullptr;
    int size = 0;
    const int saved = xsltSaveResultToString(&text, &size, result, stylesheet_->style.get());
    const XmlTextOwner owned(text);
    if (saved != 0 || size < 0) return false;
    bytes->assign(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
    return true;
  }

  ComRefCount count_;
  std::shared_ptr<const Stylesheet> stylesheet_;
  ComPtr<IUnknown> input_;
  // The output: a stream, or a document that takes the result tree.
  ComPtr<ISequentialStream> output_;
  ComPtr<IUnknown> output_document_;
  std::vector<UserParameter> parameters_;
  std::vector<ExtensionObject> objects_;
  XslLimits limits_;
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
    built->scripts = ScriptBlocks(copy.get());
    std::string reason;
    if (!CompileScripts(&built->scripts, AllowsXsltScript(document), &reason)) {
      return ReportError(Hr(XSLT_E_FAILED), "IXSLTemplate::putref_stylesheet", reason);
    }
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

void InstallTransformHooks(xsltSecurityPrefsPtr prefs) {
  xsltSetSecurityPrefs(prefs, XSLT_SECPREF_READ_FILE, &CheckFileRead);
  g_library_loader = xsltDocDefaultLoader;
  xsltSetLoaderFunc(&LoadDocument);
  void* callbacks[] = {reinterpret_cast<void*>(&OnInstruction), reinterpret_cast<void*>(&OnTemplateCall),
                       reinterpret_cast<void*>(&OnTemplateReturn)};
  xsltSetDebuggerCallbacks(3, callbacks);
}

}  // namespace xml

HRESULT SetXslLimits(IXSLProcessor* processor, const XslLimits& limits) {
  auto* ours = dynamic_cast<xml::XslProcessor*>(processor);
  if (!ours) return Hr(E_INVALIDARG);
  ours->SetLimits(limits);
  return kOk;
}

HRESULT CreateXslTemplate(const Guid& iid, void** object) {
  if (!object) return Hr(E_POINTER);
  xml::EnsureLibraries();
  auto* created = new xml::XslTemplate;
  const HRESULT result = created->QueryInterface(iid, object);
  created->Release();
  return result;
}

}  // namespace platform
