// GPageModel: a .zml page of the application in the object cache, found by
// its path. It parses its source file into a default tree and keeps, per
// request language, a prepared copy of that tree (a variant) that requests
// run; a change of the file reparses it and drops the variants, while
// requests that hold an old variant finish with it.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/base/gstr.h"
#include "common/base/hashmap.h"
#include "common/base/refptr.h"
#include "common/cache/cacheobj.h"
#include "common/page/pagetree.h"

class GPageRequest;
class GRequestLink;

// Whether name is a normalised absolute path: "/" first, then segments
// that are neither empty, "." nor "..", and no backslash anywhere. Only
// such a name is looked up in the source directory.
bool IsNormalisedPath(std::string_view name);

// The default tree and the variants are guarded by the build lock: a
// variant is never made from a default tree that a rebuild is replacing.
class GPageModel : public GCacheObj {
 public:
  // The language of every request when the engine has no translations, and
  // of every variant of a page without translatable texts.
  static constexpr const char kDefaultLanguage[] = "<default>";

  // Either may be null.
  GPageModel(const char* name, const char* file);
  ~GPageModel() override;

  const char* ClassName() const override { return "GPageModel"; }

  // The cache's factory: without a physical file, and with a source
  // directory, the file is the source directory followed by the name,
  // found without regard to case. A name that is not a normalised absolute
  // path ("/" first; no empty, "." or ".." segment; no backslash) gets no
  // file: it would read outside the application. Its model answers H015.
  static GCacheObj* Factory(const char* name, const char* file);
  // The refreshed model of path (file: its physical file, or null), made
  // when absent; null without an engine. Another kind of object under the
  // path is Z004 (type "ZML"); a path holding a NUL byte is H015.
  static refptr<GPageModel> Find(const GStr& path, const char* file);

  // The language whose variants a request runs: its own when the engine
  // has translations, else (and without request) "<default>".
  static GStr LanguageOf(GRequestLink* request);

  // Runs the page for request in the request's language ("<default>" when
  // the engine has no translations). The stored exception of a failed build
  // (H015, a parse error) is raised first.
  void Run(GPageRequest& request, bool included);

  // The rebuild: reparses when dirty, else only the base's stamp; then,
  // for a page with translatable texts, translations rebuilt since the last
  // drop drop the variants.
  void Flush() override;
  // Drops the variants: calls between pages count each other's models,
  // and a model no cache holds must not be kept by such a cycle.
  void LeftCache() override;
  // The base part, then (depth 0 only) the languages of the variants and
  // the dump of the first variant (or of the default tree).
  void Display(GRequestLink* out, int depth) override;

  // The model's record: the base record, then the default tree's record
  // (an empty tree when there is none).
  void Write(std::ostream& out) override;
  // Reads that record: the tree read becomes the default tree, unprepared.
  void Read(std::istream& in) override;
  // A new model filled by Read; the reader of "GPageModel" records of
  // application data files.
  static refptr<GCacheObj> CreateFromStream(std::istream& in);

  // The parsed default tree, or null (no file, or a parse error).
  refptr<GPageTree> GetDefaultTree();
  // The number of variants kept.
  size_t CountVariants();

 protected:
  // Parses the physical file into a new default tree; an unreadable file
  // stores H015 with the system's error text, a parse error is stored and
  // leaves no tree. Either way the variants are dropped.
  void Reload() override;

 private:
  friend class GPageTree;

  // Drops every variant; each dropped tree's calls forget what they
  // resolved first. Under the build lock.
  void DropVariants();

  refptr<GPageTree> default_tree_;
  StringHashMap<refptr<GPageTree>> variants_;
  // The update time and the count of rebuilds of the translations when the
  // variants were last dropped for them.
  int64_t translation_time_ = 0;
  uint32_t translation_flushes_ = 0;
  // A name that was not a normalised path: never opened.
  bool refused_ = false;
};
