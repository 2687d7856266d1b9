// The "msxml" table: new documents, the application's XML files as private
// clones, documents parsed from a page's text or bytes, processors of
// stylesheets, and transformations whose output goes into the response.
// Every call into MSXML but the creation of an empty document runs inside
// the COM call lock.
#include "common/com/func_msxml.h"

#include <mutex>

#include "common/base/comerror.h"
#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/gassert.h"
#include "common/base/tracer.h"
#include "common/cache/cachehost.h"
#include "common/cache/xmlfile.h"
#include "common/com/combase.h"
#include "common/com/comobj.h"
#include "common/com/scr_request.h"
#include "common/com/scripthost.h"
#include "common/com/scriptnames.h"
#include "common/funcs/funcframe.h"
#include "common/funcs/funcshost.h"
#include "common/lib/msxml_parse_error.h"
#include "common/page/pagerequest.h"
#include "common/page/scope.h"
#include "common/request/httpreq.h"
#include "platform/com_variant.h"

namespace {

// The source name of the internal checks of this file.
constexpr const char kMsxmlFuncSource[] = "func_msxml";
// The MSXML classes the built-ins make.
constexpr const char kMsxmlDocumentClass[] = "FreeThreadedDOMDocument";
// The first MSXML version with the DTD, script and document() switches.
constexpr int kMsxmlVersionWithSwitches = 6;

GCacheHost& MsxmlHost() {
  GCacheHost* host = GCacheHost::Get();
  if (!host) ThrowAssertFailure("host!=NULL", kMsxmlFuncSource, __LINE__);
  return *host;
}

// S029 naming the argument's variable, with what it holds instead.
[[noreturn]] void ThrowNotADocument(const ZenItem& argument) {
  FuncError('S', 29)
      .Param("obj", argument.GetName())
      .Detail(GStr::Printf("The argument '%s' (of type %s) is not an MSXML document.", argument.GetName().c_str(),
                           argument.TypeName()))
      .Raise();
}

// The MSXML document the argument's automation object offers, or null.
platform::ComPtr<platform::IXMLDOMDocument2> DocumentOf(const ZenItem& argument) {
  const ZenItemData* data = argument.GetData();
  auto* object = data ? dynamic_cast<GComObjInstance*>(data->GetObject()) : nullptr;
  if (!object) return {};
  return platform::ComPtr<platform::IXMLDOMDocument2>(
      static_cast<platform::IXMLDOMDocument2*>(object->QueryInterface(platform::IID_IXMLDOMDocument2)));
}

// Records the cached page the thread is generating as a user of the file,
// so that a change of the file renews the page.
void RecordFileUser(GXMLFile& file) {
  GCacheThreadLink* thread = GCacheThreadLink::Current();
  if (GCacheObj* generator = thread ? thread->GetGenerator() : nullptr) file.AddUsedBy(generator);
}

// The XML file of the application path, with its recorded error raised:
// S039 naming the path when the cache cannot give it.
refptr<GXMLFile> UsableXmlFile(const GStr& path, const char* language) {
  refptr<GXMLFile> file = GXMLFile::Find(path.c_str(), nullptr, language);
  if (!file) FuncError('S', 39).Param("path", path).Raise();
  file->ThrowStoredException();
  RecordFileUser(*file);
  return file;
}

// The counted proxy of the Request object of the request the built-in runs
// for, or null outside an engine request. Stylesheets call it and the
// transform writes through it; once the request ended it answers
// RPC_E_DISCONNECTED.
platform::ComPtr<platform::IDispatch> CurrentRequestObject() {
  auto* request = dynamic_cast<GHttpRequest*>(GScopeStack::Current());
  GScriptRequest* object = request ? GScriptRequest::Of(*request) : nullptr;
  platform::ComPtr<platform::IDispatch> proxy;
  if (object) object->QueryInterface(platform::IID_IDispatch, proxy.OutVoid());
  return proxy;
}

// A VARIANT that lends an interface pointer without owning it.
platform::VARIANT DispatchVariant(platform::IDispatch* object) {
  platform::VARIANT value;
  platform::VariantInit(&value);
  value.vt = platform::VT_DISPATCH;
  value.pdispVal = object;
  return value;
}

// A byte-array VARIANT that lends the bytes through the descriptor, so that
// a large document is not copied once more before the parser reads it; it
// is not cleared and stays valid while the bytes and the descriptor do.
// E_OUTOFMEMORY, as for a copied array, beyond the element limit of arrays.
platform::VARIANT LentByteArray(const GStr& bytes, platform::SAFEARRAY* descriptor) {
  if (bytes.GetLength() > platform::kMaxSafeArrayElements) {
    ComRaiseError(platform::Hr(platform::E_OUTOFMEMORY), "SafeArrayCreateVector");
  }
  *descriptor = platform::SAFEARRAY{1, 0, 1, 0, const_cast<char*>(bytes.c_str()),
                                    {{static_cast<uint32_t>(bytes.GetLength()), 0}}};
  platform::VARIANT value;
  platform::VariantInit(&value);
  value.vt = platform::VT_ARRAY | platform::VT_UI1;
  value.parray = descriptor;
  return value;
}

// msxml::create_document(): a new empty free-threaded document.
bool MsxmlCreateDocument(ZenItem& result, ZenItem&) {
  GTraceScope trace(ThreadTracer(), "msxml::create_document");
  void* raw = nullptr;
  refptr<ZenObj> document = MsxmlHost().CreateMSXMLObject(kMsxmlDocumentClass, platform::IID_IDispatch, &raw);
  platform::ComPtr<platform::IDispatch> held(static_cast<platform::IDispatch*>(raw));
  result.SetObject(document.get());
  return true;
}

// msxml::load_xml(name [, language]): a private clone of the application's
// XML file (for the language).
bool MsxmlLoadXml(ZenItem& result, ZenItem& args) {
  const GStr name = FuncArgText(args, 0);
  const bool has_language = args.GetCountOrNone() > 1;
  const GStr language = has_language ? FuncArgText(args, 1) : GStr();
  GTraceScope trace(ThreadTracer(), "msxml::load_xml", "name='%s'", name.c_str());
  std::lock_guard<std::recursive_mutex> hold(ComCallLock());
  refptr<GXMLFile> file = UsableXmlFile(name, has_language ? language.c_str() : nullptr);
  refptr<ZenObj> clone = file->GetClonedDOMDocument();
  result.SetObject(clone.get());
  return true;
}

// msxml::parse_xml(text or bytes [, validate]): a new document of the
// bytes, whose encoding comes from their byte order mark or declaration.
bool MsxmlParseXml(ZenItem& result, ZenItem& args) {
  GTraceScope trace(ThreadTracer(), "msxml::parse_xml");
  std::lock_guard<std::recursive_mutex> hold(ComCallLock());
  GCacheHost& host = MsxmlHost();
  void* raw = nullptr;
  refptr<ZenObj> object = host.CreateMSXMLObject(kMsxmlDocumentClass, platform::IID_IXMLDOMDocument2, &raw);
  platform::ComPtr<platform::IXMLDOMDocument2> document(static_cast<platform::IXMLDOMDocument2*>(raw));
  if (!document) ThrowAssertFailure("doc!=NULL", kMsxmlFuncSource, __LINE__);
  platform::HRESULT status = document->put_async(platform::VARIANT_FALSE);
  if (platform::Failed(status)) ComRaiseError(status, "put_async");
  if (args.GetCountOrNone() > 1 && !FuncArgBool(args, 1)) {
    status = document->put_validateOnParse(platform::VARIANT_FALSE);
    if (platform::Failed(status)) ComRaiseError(status, "put_validateOnParse");
  }
  if (host.GetMSXMLVersion() >= kMsxmlVersionWithSwitches) {
    struct Switch {
      const char* name;
      bool value;
      const char* failure;
    };
    static constexpr Switch kSwitches[] = {
        {"ProhibitDTD", false, "setProperty('ProhibitDTD',false)"},
        {"AllowXsltScript", true, "setProperty('AllowXsltScript',true)"},
        {"AllowDocumentFunction", true, "setProperty('AllowDocumentFunction',true)"},
    };
    for (const Switch& row : kSwitches) {
      const platform::Bstr name(row.name);
      platform::VARIANT value;
      platform::VariantInit(&value);
      value.vt = platform::VT_BOOL;
      value.boolVal = row.value ? platform::VARIANT_TRUE : platform::VARIANT_FALSE;
      status = document->setProperty(name.get(), value);
      if (platform::Failed(status)) ComRaiseError(status, row.failure);
    }
  }
  platform::SAFEARRAY descriptor;
  const platform::VARIANT bytes = LentByteArray(FuncArg(args, 0).GetData()->AsString(), &descriptor);
  platform::VARIANT_BOOL loaded = platform::VARIANT_FALSE;
  status = document->load(bytes, &loaded);
  if (platform::Failed(status)) ComRaiseError(status, "load");
  if (loaded != platform::VARIANT_TRUE) ThrowMsxmlParseError(document.get(), status, "load", nullptr);
  result.SetObject(object.get());
  return true;
}

// msxml::get_processor(stylesheet): a processor object of the stylesheet,
// whose output is the response of the current request until the page or
// script sets another (a document, or the Request object); undefined when
// obtaining the stylesheet raised an HTTP error.
bool MsxmlGetProcessor(ZenItem& result, ZenItem& args) {
  GTraceScope trace(ThreadTracer(), "msxml::get_processor");
  std::lock_guard<std::recursive_mutex> hold(ComCallLock());
  platform::ComPtr<platform::IXSLProcessor> processor;
  try {
    processor = CreateXslProcessor(FuncArg(args, 0));
  } catch (GHttpExc* failure) {
    GExcHolder discard(failure);
    failure->Handled();
    ClearResult(result);
    return true;
  }
  if (!processor) ThrowAssertFailure("proc!=NULL", kMsxmlFuncSource, __LINE__);
  if (const platform::ComPtr<platform::IDispatch> request = CurrentRequestObject()) {
    const platform::HRESULT output = processor->put_output(DispatchVariant(request.get()));
    if (platform::Failed(output)) ComRaiseError(output, "IXSLProcessor::put_output");
  }
  platform::ComPtr<platform::IDispatch> automation;
  const platform::HRESULT status = processor->QueryInterface(platform::IID_IDispatch, automation.OutVoid());
  if (platform::Failed(status)) ThrowComResultError(10, "name", "IXSLProcessor", status);
  refptr<GComObjInstance> object = new GComObjInstance(nullptr, std::move(automation));
  result.SetObject(object.get());
  return true;
}

// Adds the items of the list as stylesheet parameters under their names.
void AddParameters(platform::IXSLProcessor* processor, const ZenItem& list) {
  const int count = list.GetCountOrNone();
  for (int i = 0; i < count; ++i) {
    const refptr<ZenItem> item = list.GetListItem(i);
    const GStr& param_name = item->GetName();
    if (param_name.GetLength() == 0) ThrowAssertFailure("param_name.Length() > 0", kMsxmlFuncSource, __LINE__);
    platform::Bstr name;
    *name.Out() = platform::BstrFromAnsi(param_name.view());
    OwnedVariant value;
    if (!ValueToVariant(item->GetData(), &value.get())) {
      FuncError('W', 14).Param("var", param_name).Param("type", item->TypeName()).Raise();
    }
    const platform::HRESULT status = processor->addParameter(name.get(), value.get(), nullptr);
    if (platform::Failed(status)) ComRaiseError(status, "IXSLProcessor::addParameter");
  }
}

// msxml::transform(input, stylesheet [, parameters]): the stylesheet
// applied to the document (an application XML file by name, or a document
// object), the output written into the response; the result stays
// undefined.
bool MsxmlTransform(ZenItem& result, ZenItem& args) {
  GTraceScope trace(ThreadTracer(), "msxml::transform");
  std::lock_guard<std::recursive_mutex> hold(ComCallLock());
  ClearResult(result);
  const ZenItem& input = FuncArg(args, 0);
  platform::ComPtr<platform::IXMLDOMDocument2> document;
  if (input.Type() == ZEN_STRING) {
    document = UsableXmlFile(input.GetCStr(), nullptr)->GetDOMDocument();
  } else {
    document = DocumentOf(input);
    if (!document) ThrowNotADocument(input);
  }
  platform::ComPtr<platform::IXSLProcessor> processor = CreateXslProcessor(FuncArg(args, 1));
  if (!processor) ThrowAssertFailure("proc!=NULL", kMsxmlFuncSource, __LINE__);
  if (args.GetCountOrNone() > 2) AddParameters(processor.get(), FuncArg(args, 2));
  platform::HRESULT status = processor->put_input(DispatchVariant(document.get()));
  if (platform::Failed(status)) ComRaiseError(status, "IXSLProcessor::put_input");
  const platform::ComPtr<platform::IDispatch> request = CurrentRequestObject();
  if (!request) ComRaiseError(platform::Hr(platform::E_FAIL), "IXSLProcessor::put_output");
  status = processor->put_output(DispatchVariant(request.get()));
  if (platform::Failed(status)) ComRaiseError(status, "IXSLProcessor::put_output");
  platform::VARIANT_BOOL done = platform::VARIANT_FALSE;
  status = processor->transform(&done);
  if (platform::Failed(status) || done != platform::VARIANT_TRUE) {
    ComRaiseError(platform::Failed(status) ? status : platform::Hr(platform::E_FAIL), "IXSLProcessor::transform");
  }
  return true;
}

}  // namespace

platform::ComPtr<platform::IXSLProcessor> CreateXslProcessor(const ZenItem& stylesheet) {
  platform::ComPtr<platform::IXSLTemplate> compiled;
  if (stylesheet.Type() == ZEN_STRING) {
    refptr<GXMLFile> file = GXMLFile::Find(stylesheet.GetCStr().c_str(), nullptr, nullptr);
    if (!file || file->HasException()) return {};
    RecordFileUser(*file);
    compiled = file->GetXSLTemplate();
    if (!compiled) return {};
  } else {
    platform::ComPtr<platform::IXMLDOMDocument2> document = DocumentOf(stylesheet);
    if (!document) ThrowNotADocument(stylesheet);
    void* raw = nullptr;
    refptr<ZenObj> object = MsxmlHost().CreateMSXMLObject("XSLTemplate", platform::IID_IXSLTemplate, &raw);
    compiled = platform::ComPtr<platform::IXSLTemplate>(static_cast<platform::IXSLTemplate*>(raw));
    if (!compiled) ThrowAssertFailure("templ!=NULL", kMsxmlFuncSource, __LINE__);
    const platform::HRESULT status = compiled->putref_stylesheet(document.get());
    if (platform::Failed(status)) ComRaiseError(status, "IXSL_Template::putref_stylesheet");
  }
  platform::ComPtr<platform::IXSLProcessor> processor;
  const platform::HRESULT status = compiled->createProcessor(processor.Out());
  if (platform::Failed(status)) ComRaiseError(status, "createProcessor");
  const GScriptHost* scripts = GScriptHost::Get();
  platform::XslLimits limits;
  limits.read_root = MsxmlHost().GetSourceDir().c_str();
  limits.time_limit_ms = scripts ? scripts->GetScriptTimeLimit() : kDefaultScriptTimeLimit;
  limits.script_heap_bytes = scripts ? scripts->GetScriptMemoryLimit() : kDefaultScriptMemoryLimit;
  limits.stop = [] {
    const GScriptHost* host = GScriptHost::Get();
    return host && host->ShouldScriptsStop();
  };
  platform::SetXslLimits(processor.get(), limits);
  const platform::ComPtr<platform::IDispatch> request = CurrentRequestObject();
  if (request) {
    const platform::Bstr namespace_uri(kRequestXsltNamespace);
    const platform::HRESULT added = processor->addObject(request.get(), namespace_uri.get());
    if (platform::Failed(added)) ComRaiseError(added, "IXSLProcessor::addObject");
  }
  return processor;
}

const FuncTableRow kMsxmlFunctions[] = {
    {"create_document", MsxmlCreateDocument, 0, {}},
    {"load_xml", MsxmlLoadXml, 1, {ZEN_STRING}},
    {"load_xml", MsxmlLoadXml, 2, {ZEN_STRING, ZEN_STRING}},
    {"parse_xml", MsxmlParseXml, 1, {ZEN_STRING}},
    {"parse_xml", MsxmlParseXml, 2, {ZEN_STRING, ZEN_BOOL}},
    {"parse_xml", MsxmlParseXml, 1, {ZEN_BINARY}},
    {"parse_xml", MsxmlParseXml, 2, {ZEN_BINARY, ZEN_BOOL}},
    {"get_processor", MsxmlGetProcessor, 1, {ZEN_STRING}},
    {"get_processor", MsxmlGetProcessor, 1, {ZEN_OBJECT}},
    {"transform", MsxmlTransform, 2, {ZEN_STRING, ZEN_STRING}},
    {"transform", MsxmlTransform, 2, {ZEN_STRING, ZEN_OBJECT}},
    {"transform", MsxmlTransform, 2, {ZEN_OBJECT, ZEN_STRING}},
    {"transform", MsxmlTransform, 2, {ZEN_OBJECT, ZEN_OBJECT}},
    {"transform", MsxmlTransform, 3, {ZEN_STRING, ZEN_STRING, ZEN_LIST}},
    {"transform", MsxmlTransform, 3, {ZEN_STRING, ZEN_OBJECT, ZEN_LIST}},
    {"transform", MsxmlTransform, 3, {ZEN_OBJECT, ZEN_STRING, ZEN_LIST}},
    {"transform", MsxmlTransform, 3, {ZEN_OBJECT, ZEN_OBJECT, ZEN_LIST}},
    {nullptr, nullptr, 0, {}},
};
