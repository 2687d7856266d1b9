// XMLModel: an XML file of the application, parsed once per change into an
// XMLTree and held in the object cache under the file's path (for example
// /app/menu.xml). A load or parse error never escapes a rebuild: it becomes
// the stored exception that the model's users raise.
#pragma once

#include <cstdio>
#include <iosfwd>
#include <mutex>

#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "common/cache/cacheobj.h"
#include "common/cache/xmltree.h"

class GRequestLink;

// The model's tree is replaced, never changed, by a rebuild: whoever holds
// the previous tree goes on using it through its own reference.
class XMLModel : public GCacheObj {
 public:
  // Either may be null.
  XMLModel(const char* name, const char* file);

  const char* ClassName() const override { return "XMLModel"; }

  // The cache's factory: without a file, and with a source directory, the
  // physical file is the source directory followed by the name from its
  // first "/" (a name without "/" has none).
  static GCacheObj* Create(const char* name, const char* file);
  // The refreshed model of name, made and loaded when absent; user (may be
  // null) is recorded as one of its users. Another kind under the name, or
  // none, raises Z004 with type "ZUL".
  static refptr<XMLModel> Find(const char* name, GCacheObj* user);
  // A model without name and file, read from in.
  static refptr<GCacheObj> CreateFromStream(std::istream& in);

  // The current tree: null before the first load and when the file is
  // missing; without root after a parse error.
  refptr<XMLTree> GetTree() const;

  // Reloads when dirty, else stamps the build, under the build lock.
  void Flush() override;
  // Marks the file changed and the object expired under the cache's mutex
  // (20 s, W002); with propagate, per-identity users are marked dirty and
  // the other users expired. The build time and marker file stay.
  void SetDirty(bool propagate, bool shared) override;

  // The base part, then (depth 0 only) the line and translatable counts.
  void Display(GRequestLink* out, int depth) override;

  // The record: the base record, the line counter, "/", the translatable
  // count, "L" and the root's record. A model without root fails the
  // internal check (W001).
  void Write(std::ostream& out) override;
  // Reads the record into a new tree; the older form without "/" and
  // count gives a count of 0. A marker other than "L" raises C005.
  void Read(std::istream& in) override;

 protected:
  // Parses the physical file into a new tree (see Flush).
  void Reload();
  // Makes tree (may be null) the current tree.
  void SetTree(const refptr<XMLTree>& tree);

 private:
  // Guards the pointer; the tree itself is never changed once set.
  mutable std::mutex tree_lock_;
  refptr<XMLTree> tree_;
};
