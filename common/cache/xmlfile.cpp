// XML files in the object cache: keys and languages, the master document
// parsed from the file's bytes, clones, style-sheet templates, the refresh
// of masters and language instances, dirty marking and the display.
#include "common/cache/xmlfile.h"

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "common/base/codecs.h"
#include "common/base/comerror.h"
#include "common/base/enginelink.h"
#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/gassert.h"
#include "common/base/strutil.h"
#include "common/base/threadstate.h"
#include "common/base/tracer.h"
#include "common/cache/c_translation.h"
#include "common/cache/cache.h"
#include "common/cache/cachehost.h"
#include "platform/com_variant.h"
#include "platform/msxml.h"

namespace {

// The source name that failed checks and lock time-outs of this file report.
constexpr const char kXmlfileSource[] = "xmlfile";
// The line that a time-out of the cache's mutex in SetDirty reports.
constexpr int kXmlFileSetDirtyLine = 153;

// The newest MSXML version without the DTD, script and document() switches.
constexpr int kVersionWithoutSwitches = 5;

// Never returns without a host, so callers use the result directly. GXMLFile::Find asks GCacheHost
// itself, because there a missing host only means that nothing is found.
GCacheHost& Host() {
  GCacheHost* host = GCacheHost::Get();
  if (!host) ThrowAssertFailure("host!=NULL", kXmlfileSource, __LINE__);
  return *host;
}

// A new in-process MSXML object of the class, asked for the interface T;
// the assertion text when it lacks it.
template <class T>
platform::ComPtr<T> NewMsxmlObject(const char* short_name, const platform::Guid& iid, const char* assertion,
                                   refptr<ZenObj>* wrapper = nullptr) {
  void* raw = nullptr;
  refptr<ZenObj> object = Host().CreateMSXMLObject(short_name, iid, &raw);
  platform::ComPtr<T> result(static_cast<T*>(raw));
  if (!result) ThrowAssertFailure(assertion, kXmlfileSource, __LINE__);
  if (wrapper) *wrapper = object;
  return result;
}

// Names the file a document was read from by its path below the source
// directory, so that a style sheet made of it resolves document() against
// its own folder. A file outside the source directory keeps no name.
void NameDocumentFile(platform::IXMLDOMDocument2* document, const GStr& file) {
  // Trailing separators are dropped first. With the source directory "/srv/app/" and the file
  // "/srv/app/ab/c.xsl", root becomes "/srv/app" and the address "ab/c.xsl".
  std::string_view root = Host().GetSourceDir().view();
  while (!root.empty() && (root.back() == '/' || root.back() == '\\')) root.remove_suffix(1);
  const std::string_view path = file.view();
  // The size test guarantees a character at root.size() and at least one after it. The separator
  // test keeps "/srv/app2/c.xsl" from counting as a file below "/srv/app".
  if (root.empty() || path.size() <= root.size() + 1 || path.substr(0, root.size()) != root ||
      (path[root.size()] != '/' && path[root.size()] != '\\')) {
    return;
  }
  std::string address(path.substr(root.size() + 1));
  for (char& c : address)
    if (c == '\\') c = '/';
  platform::SetDocumentAddress(document, address);
}

// Sets a document property; the result is the caller's to check or not.
platform::HRESULT SetBoolProperty(platform::IXMLDOMDocument2* document, const char* name, bool value) {
  const platform::Bstr property(name);
  platform::VARIANT v;
  platform::VariantInit(&v);
  v.vt = platform::VT_BOOL;
  v.boolVal = value ? platform::VARIANT_TRUE : platform::VARIANT_FALSE;
  return document->setProperty(property.get(), v);
}

platform::HRESULT SetTextProperty(platform::IXMLDOMDocument2* document, const char* name, const char* value) {
  const platform::Bstr property(name);
  OwnedVariant v;
  v.get().vt = platform::VT_BSTR;
  v.get().bstrVal = platform::BstrFromUtf8(value);
  return document->setProperty(property.get(), v.get());
}

// A BSTR of an engine text (ANSI code page), and the engine text of a BSTR.
platform::BSTR NewBstr(const GStr& text) { return platform::BstrFromUtf8(ToUtf8(text).view()); }
// The length is the one the BSTR carries, not the distance to the first NUL; a null BSTR has
// length 0 and reads as empty.
GStr TextOf(platform::BSTR text) { return WideToString(std::u16string_view(text, platform::SysStringLen(text))); }

// Writes the translated texts of a node into the element: each attribute
// by its name, the empty name as the element's own text. The results are
// not checked: a text the DOM refuses stays untranslated.
void WriteTexts(platform::IXMLDOMElement* element, const TranslationNode& node) {
  node.ForEachText([element](const GStr& name, const GStr& text) {
    OwnedVariant value;
    value.get().vt = platform::VT_BSTR;
    value.get().bstrVal = NewBstr(text);
    if (name.IsEmpty()) {
      element->put_text(value.get().bstrVal);
    } else {
      const platform::Bstr attribute(ToUtf8(name).view());
      element->setAttribute(attribute.get(), value.get());
    }
  });
}

// The request the calling thread serves, or null.
GRequestLink* CurrentRequest() {
  GThreadState* thread = GThreadState::Current(false);
  return thread ? thread->GetRequestLink() : nullptr;
}

}  // namespace

GXMLFile::GXMLFile(const char* name, const char* file) : GRawFile(name, file) { TakeLanguage(); }

void GXMLFile::TakeLanguage() {
  // A language part holds no "/": "/ab@c.xml" is a master of that name.
  const std::string_view key = GetName().view();
  // In "de@/ab/c.xml" the "@" is at 2 and the language becomes "de". When any test here fails,
  // language_ stays empty and the object is treated as a master.
  const size_t at = key.find('@');
  if (at == std::string_view::npos || at > kMaxLanguage) return;
  const std::string_view part = key.substr(0, at);
  if (part.find('/') != std::string_view::npos) return;
  language_ = GStr(part);
}

// Gives null when there is no cache, no name or no object, but raises an error when the key
// belongs to an object of another kind.
refptr<GXMLFile> GXMLFile::Find(const char* name, const char* file, const char* language) {
  GTraceScope trace(ThreadTracer(), "GXMLFile::Find", "name='%s', language='%s'", name ? name : "(null)",
                    language ? language : "(null)");
  GCacheHost* host = GCacheHost::Get();
  GCache* cache = host ? host->GetCache() : nullptr;
  if (!cache || !name) return nullptr;
  GStr path = name;
  GStr physical = file ? file : "";
  // Without a physical file, both the path and the file come from MakeFullPath. A caller that
  // gives the file has its name used as it stands.
  if (physical.IsEmpty()) {
    FullPath full = MakeFullPath(path, nullptr);
    path = full.path;
    physical = full.file;
  }
  // The language is part of the key, so a master and each of its language instances are cache
  // objects of their own.
  const GStr key = MakeUserKey(path, nullptr, language);
  const refptr<GCacheObj> obj = cache->GetObj(key.c_str(), physical.c_str(), Create, false);
  if (!obj) return nullptr;
  GXMLFile* xml = dynamic_cast<GXMLFile*>(obj.get());
  if (!xml) ThrowWrongObjectKind(name, "XML");
  return xml;
}

GCacheObj* GXMLFile::Create(const char* name, const char* file) { return new GXMLFile(name, file); }

refptr<GCacheObj> GXMLFile::CreateFromStream(std::istream& in) {
  refptr<GXMLFile> xml = new GXMLFile(nullptr, nullptr);
  xml->Read(in);
  // The constructor ran without a name and could find no language, so it is taken again after the
  // record has been read.
  xml->TakeLanguage();
  return xml.get();
}

// A counted reference is copied under the lock because Flush may put another master in master_
// meanwhile.
refptr<GXMLFile> GXMLFile::GetMaster() {
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  return master_;
}

// Builds the document on first use and keeps it until ReleaseDocuments. A language instance starts
// from a clone of its master's document, a master from the file's bytes. BuildLock must be
// recursive, as GetXSLTemplate calls this while already holding it.
platform::ComPtr<platform::IXMLDOMDocument2> GXMLFile::GetDOMDocument() {
  GTraceScope trace(ThreadTracer(), "GXMLFile::GetDOMDocument");
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  if (document_) return document_;
  platform::ComPtr<platform::IXMLDOMDocument2> document;
  if (master_) {
    // An error stored at the master is raised here, before any work is spent on a clone of it.
    master_->ThrowStoredException();
    document = master_->CloneDocument().document;
  } else {
    document = ParseMaster();
  }
  NameDocumentFile(document.get(), GetFile());
  const int version = Host().GetMSXMLVersion();
  SetTextProperty(document.get(), "SelectionLanguage", "XPath");
  // Version 6 gets both switches, version 5 neither. The results are not checked.
  if (version > kVersionWithoutSwitches) {
    SetBoolProperty(document.get(), "AllowXsltScript", true);
    SetBoolProperty(document.get(), "AllowDocumentFunction", true);
  }
  clone_count_ = 0;
  Translate(document.get());
  // Stored only after the translation, so an exception on the way leaves no half-finished document
  // for the next caller.
  document_ = document;
  return document_;
}

platform::ComPtr<platform::IXMLDOMDocument2> GXMLFile::ParseMaster() {
  // A missing file leaves no bytes to parse: its stored error is the answer.
  ThrowStoredException();
  const refptr<GRawData> data = GetData();
  if (!data) ThrowAssertFailure("data!=NULL", kXmlfileSource, __LINE__);
  platform::ComPtr<platform::IXMLDOMDocument2> document =
      NewMsxmlObject<platform::IXMLDOMDocument2>("FreeThreadedDOMDocument", platform::IID_IXMLDOMDocument2,
                                                 "doc!=NULL");
  // With async off, load returns only when parsing has ended, so its result and the loaded flag
  // are final.
  platform::HRESULT result = document->put_async(platform::VARIANT_FALSE);
  if (platform::Failed(result)) ComRaiseError(result, "put_async");
  // MSXML 6 prohibits DTDs by default, and a file with a DOCTYPE would not load.
  if (Host().GetMSXMLVersion() > kVersionWithoutSwitches) {
    result = SetBoolProperty(document.get(), "ProhibitDTD", false);
    if (platform::Failed(result)) ComRaiseError(result, "setProperty('ProhibitDTD',false)");
  }
  platform::VARIANT_BOOL loaded = platform::VARIANT_FALSE;
  {
    OwnedVariant source;
    const uint32_t length = static_cast<uint32_t>(data->GetLength());
    // The file goes to the parser as bytes, not as text, so that MSXML works out the encoding from
    // the byte order mark or the XML declaration.
    platform::SAFEARRAY* bytes = platform::SafeArrayCreateVector(platform::VT_UI1, 0, length);
    if (!bytes) ComRaiseError(platform::Hr(platform::E_OUTOFMEMORY), "SafeArrayCreateVector");
    source.get().vt = platform::VT_ARRAY | platform::VT_UI1;
    source.get().parray = bytes;
    void* target = nullptr;
    result = platform::SafeArrayAccessData(bytes, &target);
    if (platform::Failed(result)) ComRaiseError(result, "SafeArrayAccessData");
    // For an empty file nothing is copied; the empty array still goes to load, whose answer is
    // tested below.
    if (length > 0) std::memcpy(target, data->GetBytes(), length);
    // Access locks the array, and a locked array cannot be destroyed, so it is released before the
    // array is used further.
    platform::SafeArrayUnaccessData(bytes);
    result = document->load(source.get(), &loaded);
  }
  // Malformed XML makes load answer S_FALSE, which is not a failure code, so the loaded flag has
  // to be tested as well.
  if (platform::Failed(result) || loaded != platform::VARIANT_TRUE) {
    Host().ThrowMSXMLParseError(document.get(), result, "load", GetName().c_str());
  }
  return document;
}

void GXMLFile::Translate(platform::IXMLDOMDocument2* document) {
  GTraceScope trace(ThreadTracer(), "GXMLFile::Translate");
  const platform::Bstr query("//*[@uid]");
  platform::ComPtr<platform::IXMLDOMNodeList> nodes;
  const platform::HRESULT result = document->selectNodes(query.get(), nodes.Out());
  if (platform::Failed(result) || !nodes) ComRaiseError(result, "selectNodes");
  int32_t count = 0;
  nodes->get_length(&count);
  // The count is kept for a master too, since Display shows it; only an instance with a language
  // goes on to look up texts.
  translatable_nodes_ = count;
  if (count <= 0 || language_.IsEmpty()) return;
  const refptr<GCTranslation> translations = Host().GetTranslations();
  if (!translations) return;
  trace.Printf("Translating %ld nodes", static_cast<long>(count));
  // Registered before the search, so this file counts as a user of the translations even when none
  // of its uids has one.
  translations->AddUsedBy(this);
  const platform::Bstr uid_name("uid");
  for (int32_t i = 0; i < count; ++i) {
    platform::ComPtr<platform::IXMLDOMNode> node;
    // A node that cannot be read, is no element or has no usable uid is skipped and keeps its
    // original text; the others are still translated.
    if (nodes->get_item(i, node.Out()) != platform::kOk || !node) continue;
    platform::ComPtr<platform::IXMLDOMElement> element;
    node->QueryInterface(platform::IID_IXMLDOMElement, element.OutVoid());
    if (!element) continue;
    OwnedVariant uid;
    element->getAttribute(uid_name.get(), &uid.get());
    if (uid.get().vt != platform::VT_BSTR) continue;
    const GStr uid_text = TextOf(uid.get().bstrVal);
    if (uid_text.IsEmpty()) continue;
    // Texts are looked up by file GUID, uid and language. An instance without a GUID of its own
    // was given its master's in Flush.
    if (const refptr<TranslationNode> found = translations->FindNode(GetGuid(), uid_text, language_.c_str(), false)) {
      WriteTexts(element.get(), *found);
    }
  }
}

refptr<ZenObj> GXMLFile::GetClonedDOMDocument() { return CloneDocument().object; }

// Gives the caller a separate document with a deep copy of the root element, which it may change
// without touching the kept one. The wrapper object and the interface in the result belong to the
// same new document.
GXMLFile::Clone GXMLFile::CloneDocument() {
  GTraceScope trace(ThreadTracer(), "GXMLFile::GetClonedDOMDocument");
  {
    std::lock_guard<std::recursive_mutex> hold(BuildLock());
    // The count is compared before it is raised, so the release comes with the call that finds
    // kMaxClones + 1. GetDOMDocument below then builds a new document and sets the count back to
    // 0; clones already handed out are not affected.
    if (clone_count_++ > kMaxClones) {
      trace.Printf("Maximum clone count reached. Releasing master document..");
      ReleaseDocuments();
      clone_count_ = 1;
    }
  }
  Clone clone;
  clone.document = NewMsxmlObject<platform::IXMLDOMDocument2>("FreeThreadedDOMDocument",
                                                              platform::IID_IXMLDOMDocument2, "doc!=NULL", &clone.object);
  platform::ComPtr<platform::IXMLDOMDocument2> source;
  try {
    source = GetDOMDocument();
  } catch (GFatalExc* failure) {
    // A copy of the fatal error is stored, so that ThrowStoredException can raise it again for
    // later callers, such as a language instance of this master. The original goes on to the
    // present caller.
    SetException(failure->Clone());
    throw;
  }
  platform::ComPtr<platform::IXMLDOMElement> element;
  platform::HRESULT result = source->get_documentElement(element.Out());
  if (platform::Failed(result) || !element) ComRaiseError(result, "get_documentElement");
  platform::ComPtr<platform::IXMLDOMNode> copy;
  // Only the root element is copied, with all its descendants. Comments and processing
  // instructions outside it do not reach the clone.
  result = element->cloneNode(platform::VARIANT_TRUE, copy.Out());
  if (platform::Failed(result) || !copy) ComRaiseError(result, "cloneNode");
  platform::ComPtr<platform::IXMLDOMElement> copy_element;
  copy->QueryInterface(platform::IID_IXMLDOMElement, copy_element.OutVoid());
  if (!copy_element) ThrowAssertFailure("copyDocEle!=NULL", kXmlfileSource, __LINE__);
  copy.Reset();
  result = clone.document->putref_documentElement(copy_element.get());
  if (platform::Failed(result)) ComRaiseError(result, "putref_documentElement");
  return clone;
}

platform::ComPtr<platform::IXSLTemplate> GXMLFile::GetXSLTemplate() {
  GTraceScope trace(ThreadTracer(), "GXMLFile::GetXSLTemplate");
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  if (template_) return template_;
  platform::ComPtr<platform::IXSLTemplate> compiled =
      NewMsxmlObject<platform::IXSLTemplate>("XSLTemplate", platform::IID_IXSLTemplate, "xsl!=NULL");
  const platform::ComPtr<platform::IXMLDOMDocument2> document = GetDOMDocument();
  // An XSLTemplate accepts only a free-threaded document, which is why documents here are made as
  // FreeThreadedDOMDocument. The template is kept only once the style sheet has been accepted.
  const platform::HRESULT result = compiled->putref_stylesheet(document.get());
  if (platform::Failed(result)) ComRaiseError(result, "putref_stylesheet");
  template_ = compiled;
  return template_;
}

// Both go together, because the template was compiled from the document. Callers that hold a
// pointer to either keep it alive.
void GXMLFile::ReleaseDocuments() {
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  document_.Reset();
  template_.Reset();
}

// A master reads its file again only when it is dirty. A language instance has no parse of its
// own: it looks up its master, drops its documents and leaves the new build to the next
// GetDOMDocument.
void GXMLFile::Flush() {
  GTraceScope trace(ThreadTracer(), "GXMLFile::Flush", "this.name='%s'", TraceText(GetName()));
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  if (language_.IsEmpty()) {
    if (IsDirty()) {
      Reload();
    } else {
      GCacheObj::Flush();
    }
    return;
  }
  SetException(nullptr);
  // For "de@/ab/c.xml" at is 2, and the master is looked up under the text from position 3,
  // "/ab/c.xml".
  const long at = GetName().Find('@');
  if (at < 0) ThrowAssertFailure("mname!=NULL", kXmlfileSource, __LINE__);
  // Found afresh at every build: the master is refreshed with it, and a
  // master that has left the cache is replaced by the cache's current one.
  const refptr<GXMLFile> master = Find(GetName().c_str() + at + 1, nullptr, nullptr);
  // When no master is found, the former one stays in use. AddUsedBy enters this instance among the
  // new master's users, which is how SetDirty of the master reaches it.
  if (master && master.get() != master_.get()) {
    master_ = master;
    master_->AddUsedBy(this);
    if (GetGuid().IsEmpty()) SetGuid(master_->GetGuid());
  }
  // Done even when the master is the same object, since its content may have been read anew.
  ReleaseDocuments();
  GCacheObj::Flush();
}

void GXMLFile::Reload() {
  GTraceScope trace(ThreadTracer(), "GXMLFile::Reload");
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  // The old error is cleared before the base class reads the file, so that an error stored during
  // this reload survives.
  SetException(nullptr);
  GRawFile::Reload();
  // A modification time of 0 stands for a file that could not be read. No S039 is stored when the
  // current request's own URL is this file.
  if (GetMTime() == 0) {
    const GRequestLink* request = CurrentRequest();
    if (!request || request->GetUrl() != GetName()) {
      refptr<GErrMsg> message = new GErrMsg('S', 39);
      message->SetParam("path", GetName());
      message->AddDetail("The file '" + GetName() + "' cannot be read.");
      SetException(new GHttpExc(message.get()));
    }
  }
  if (!GetFile().IsEmpty()) ReleaseDocuments();
}

void GXMLFile::SetDirty(bool propagate, bool) {
  GTraceScope trace(ThreadTracer(), "GXMLFile::SetDirty", "name='%s'", TraceText(GetName()));
  // Set before the cache is looked for, so an object outside any cache is still marked.
  SetDirtyFlag();
  GCache* cache = GetCache();
  if (!cache) return;
  GCache::Lock hold(*cache, kXmlfileSource, kXmlFileSetDirtyLine);
  SetExpiredFlag();
  if (!propagate) return;
  // Users that are XML files, such as language instances, become dirty and pass it on to their own
  // users; other users only expire. The nested SetDirty takes the cache lock again on this thread,
  // so that lock must allow re-entry.
  ForEachUserLocked([](GCacheObj* user) {
    if (dynamic_cast<GXMLFile*>(user)) {
      user->SetDirty(true, false);
    } else {
      user->SetExpired(true);
    }
  });
}

void GXMLFile::Display(GRequestLink* out, int depth) {
  GRawFile::Display(out, depth);
  if (depth > 0) return;
  GStr text = "\nGXMLFile data:\n";
  {
    // The lock covers only the gathering of the text; the output is written after it is released,
    // so a slow client does not hold up a build.
    std::lock_guard<std::recursive_mutex> hold(BuildLock());
    text.AppendFormat("\tThere are %ld translatable nodes\n", static_cast<long>(translatable_nodes_));
    if (document_) text += "\tIXMLDOMDocument2 instance present\n";
    if (template_) text += "\tIXSLTemplate instance present\n";
    text.AppendFormat("\tClone count: %d\n", clone_count_);
  }
  text += "--END--\n";
  out->WriteText(text);
}
