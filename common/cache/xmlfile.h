// GXMLFile: an XML or XSL file of the application held in the object cache.
// It is a static file whose bytes are parsed once into a free-threaded
// document (the master document); callers that change a document take a
// private clone, and a style sheet is compiled once into a template. For
// each language the file exists a second time as a language instance,
// whose document is a clone of the master with the translated texts of the
// elements that carry a "uid" attribute.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "common/base/zenobj.h"
#include "common/cache/rawfile.h"
#include "platform/com.h"
#include "platform/msxml.h"

class GRequestLink;

class GXMLFile : public GRawFile {
 public:
  // After this many clones since the document was built, the next clone
  // drops the master document and has it parsed again.
  static constexpr int kMaxClones = 20;
  // A key's language part is at most this long.
  static constexpr size_t kMaxLanguage = 5;

  // The object of a cache key (an application path, or language "@" path
  // for a language instance) and its physical file; both may be null.
  GXMLFile(const char* name, const char* file);

  const char* ClassName() const override { return "GXMLFile"; }

  // The refreshed object of name for language (null or empty: the master)
  // from the process-wide cache. Without a file text name is resolved
  // against the running page's directory first; with one it is taken as it
  // is. The language prefixes the key only while the engine's language
  // support is on. Z004 when the cache holds another kind under the key;
  // null without a cache.
  static refptr<GXMLFile> Find(const char* name, const char* file, const char* language);
  // The cache's factory: the name and file text as given.
  static GCacheObj* Create(const char* name, const char* file);
  // An object without name and file, read from in (the static file's
  // record).
  static refptr<GCacheObj> CreateFromStream(std::istream& in);

  // The document with one added reference, built first when there is
  // none: a master parses its bytes, an instance clones its master and
  // translates the clone. A master whose file is missing raises its stored
  // exception (H015 or S039), an instance its master's.
  platform::ComPtr<platform::IXMLDOMDocument2> GetDOMDocument();
  // A new automation object wrapping a new free-threaded document with a
  // deep copy of this object's document element. A failure to get the
  // document is stored in the object and raised.
  refptr<ZenObj> GetClonedDOMDocument();
  // The style sheet compiled from the document, with one added reference.
  platform::ComPtr<platform::IXSLTemplate> GetXSLTemplate();
  // Drops the document and the template.
  void ReleaseDocuments();

  // An instance links itself to its master and drops its documents; a
  // master reloads when dirty, else keeps its documents.
  void Flush() override;
  // Reads the file again and drops the documents; a missing file that is
  // not the request's own path stores S039 instead of H015.
  void Reload() override;
  // Marks this object dirty and expired (its ETags kept, no stamp, no marker
  // file) and with propagate its users: XML files dirty, others expired.
  void SetDirty(bool propagate, bool shared) override;
  // The static file's display and, at depth 0, the document's figures.
  void Display(GRequestLink* out, int depth) override;

  const GStr& GetLanguage() const { return language_; }
  // The master of an instance (null for a master or before its first
  // build).
  refptr<GXMLFile> GetMaster();

 protected:
  // Expiry is what tells an instance that its translations changed.
  bool IsExpiryExempt() const override { return false; }

 private:
  // A clone: the automation object and its document interface.
  struct Clone {
    refptr<ZenObj> object;
    platform::ComPtr<platform::IXMLDOMDocument2> document;
  };

  // Makes a clone of the document (counted, see kMaxClones).
  Clone CloneDocument();
  // Parses the bytes into a new master document.
  platform::ComPtr<platform::IXMLDOMDocument2> ParseMaster();
  // Counts the elements with a "uid" attribute and, for an instance with
  // translations, writes their translated texts.
  void Translate(platform::IXMLDOMDocument2* document);
  // Takes the language from the key's language part.
  void TakeLanguage();

  GStr language_;
  // Guarded by the build lock.
  refptr<GXMLFile> master_;
  int32_t translatable_nodes_ = 0;
  platform::ComPtr<platform::IXMLDOMDocument2> document_;
  platform::ComPtr<platform::IXSLTemplate> template_;
  int clone_count_ = 0;
};
