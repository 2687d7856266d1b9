// One-time set-up of libxml2 and libxslt, the counted document storage and
// the per-call error capture of the XML layer.
#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxslt/security.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltutils.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "platform/msxml_impl.h"

namespace platform::xml {
namespace {

// The most of a source line or of collected messages that errors keep.
constexpr size_t kMaxErrorText = 4096;

// The innermost live capture of this thread. Captures nest: each one remembers the one before it
// and puts it back when it ends.
thread_local ErrorCapture* t_capture = nullptr;

// Refuses every external entity, DTD and document: nothing is fetched
// from a file or the network.
xmlParserInputPtr RefuseExternal(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }

// Receives libxml2's and libxslt's plain messages for the calling thread's
// capture; without one they are dropped.
void OnMessage(void*, const char* format, ...) {
  if (!t_capture) return;
  // A longer message is cut to 1023 bytes. libxml2 may send one message in several pieces, so they
  // are appended and not kept apart.
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  t_capture->AppendMessage(text);
}

// Cuts a text to at most kMaxErrorText bytes at a UTF-8 character start.
void Limit(std::string* text) {
  if (text->size() <= kMaxErrorText) return;
  // If byte 4096 is the last of a three-byte character, the cut steps back to 4094 and the whole
  // character goes.
  size_t cut = kMaxErrorText;
  while (cut > 0 && (static_cast<unsigned char>((*text)[cut]) & 0xC0) == 0x80) --cut;
  text->resize(cut);
}

// Trailing line ends and blanks of libxml2's messages go.
std::string Trimmed(const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

void EnsureLibraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    xmlSetExternalEntityLoader(&RefuseExternal);
    xsltInit();
    // libxslt has an error function of its own, which ErrorCapture does not swap. Set once here,
    // it still reaches the current capture through t_capture.
    xsltSetGenericErrorFunc(nullptr, &OnMessage);
    xsltSecurityPrefsPtr prefs = xsltNewSecurityPrefs();
    xsltSetSecurityPrefs(prefs, XSLT_SECPREF_READ_NETWORK, xsltSecurityForbid);
    xsltSetSecurityPrefs(prefs, XSLT_SECPREF_WRITE_NETWORK, xsltSecurityForbid);
    xsltSetSecurityPrefs(prefs, XSLT_SECPREF_WRITE_FILE, xsltSecurityForbid);
    xsltSetSecurityPrefs(prefs, XSLT_SECPREF_CREATE_DIRECTORY, xsltSecurityForbid);
    InstallTransformHooks(prefs);
    xsltSetDefaultSecurityPrefs(prefs);
    RegisterXmlMembers();
  });
}

// The nodes in no tree go before the document, because their names may lie in the dictionary that
// xmlFreeDoc releases. Attributes are a different struct and need xmlFreeProp.
DocState::~DocState() {
  for (xmlNodePtr node : orphans) {
    if (node->type == XML_ATTRIBUTE_NODE) {
      xmlFreeProp(reinterpret_cast<xmlAttrPtr>(node));
    } else {
      xmlFreeNode(node);
    }
  }
  xmlFreeDoc(doc);
}

// The node is kept, not freed, since wrappers may still point at it; it lives as long as the
// document state. Unlinking also moves the parent's children pointer on, which ends the loop in
// NodeBase::PutText.
void DocState::Orphan(xmlNodePtr node) {
  xmlUnlinkNode(node);
  orphans.push_back(node);
}

DocPtr NewDocState() {
  xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
  PrepareDocument(doc);
  return std::make_shared<DocState>(doc);
}

void PrepareDocument(xmlDocPtr doc) {
  if (!doc) return;
  if (!doc->encoding) doc->encoding = xmlStrdup(BAD_CAST "UTF-8");
  // Called for its side effect: libxml2 creates the declaration of the xml prefix on the document
  // at the first search, so later searches find it ready.
  xmlSearchNs(doc, reinterpret_cast<xmlNodePtr>(doc), BAD_CAST "xml");
}

std::string LineAround(const xmlChar* base, const xmlChar* position, const xmlChar* end) {
  if (!base || !end || end < base) return {};
  if (!position || position < base) position = base;
  if (position > end) position = end;
  // In "ab\ncd\nef" a position at d gives "cd", and so does the line end after it: a line end
  // belongs to the line it closes.
  const xmlChar* start = position;
  while (start > base && start[-1] != '\n' && start[-1] != '\r') --start;
  const xmlChar* stop = position;
  while (stop < end && *stop != '\n' && *stop != '\r' && *stop != '\0') ++stop;
  std::string text(reinterpret_cast<const char*>(start), static_cast<size_t>(stop - start));
  Limit(&text);
  return text;
}

// The old handlers are saved before the body replaces them. Captures must end in reverse order on
// the thread that made them, or the wrong handlers come back.
ErrorCapture::ErrorCapture()
    : old_structured_(xmlStructuredError),
      old_structured_context_(xmlStructuredErrorContext),
      old_generic_(xmlGenericError),
      old_generic_context_(xmlGenericErrorContext),
      outer_(t_capture) {
  xmlSetStructuredErrorFunc(this, &ErrorCapture::OnStructured);
  xmlSetGenericErrorFunc(nullptr, &OnMessage);
  t_capture = this;
}

ErrorCapture::~ErrorCapture() {
  t_capture = outer_;
  xmlSetStructuredErrorFunc(old_structured_context_, old_structured_);
  xmlSetGenericErrorFunc(old_generic_context_, old_generic_);
}

void ErrorCapture::Record(int line, int column, std::string reason, std::string src_text) {
  // The first error wins, as later ones often only follow from it.
  if (first_.set) return;
  first_.set = true;
  first_.line = line;
  first_.column = column;
  first_.reason = std::move(reason);
  Limit(&first_.reason);
  first_.src_text = std::move(src_text);
}

void ErrorCapture::AppendMessage(const std::string& text) {
  // The size is checked before appending, so the last message may pass the limit; Reason cuts the
  // text again.
  if (messages_.size() < kMaxErrorText) messages_ += text;
}

std::string ErrorCapture::Reason(const char* fallback) const {
  if (first_.set && !first_.reason.empty()) return first_.reason;
  std::string text = Trimmed(messages_.c_str());
  Limit(&text);
  return text.empty() ? fallback : text;
}

void ErrorCapture::OnStructured(void* self, xmlErrorPtr error) {
  auto* capture = static_cast<ErrorCapture*>(self);
  if (!error || error->level < XML_ERR_ERROR) return;
  std::string src_text;
  // Only for these domains is ctxt read as a parser context; errors of other domains, such as
  // XPath, may carry something else there.
  if (error->domain == XML_FROM_PARSER || error->domain == XML_FROM_NAMESPACE) {
    auto* parser = static_cast<xmlParserCtxtPtr>(error->ctxt);
    if (parser && parser->input) src_text = LineAround(parser->input->base, parser->input->cur, parser->input->end);
  }
  capture->Record(error->line, error->int2, Trimmed(error->message), std::move(src_text));
}

}  // namespace platform::xml
