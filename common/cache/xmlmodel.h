// XMLModel: an XML file of the application, parsed once per change into an
// XMLTree and held in the object cache under the file's path (for example
// /app/menu.xml).
// XMLUserModel: the copy of a model's tree for one identity and language,
// translated and then expanded for the identity, held under the composed
// key of the path (MakeUserKey).
// A load, parse or expansion error never escapes a rebuild: it becomes the
// stored exception that the model's users raise.
#pragma once

#include <cstdio>
#include <iosfwd>
#include <mutex>

#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "common/cache/c_ident.h"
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
  // The physical file of a model: file when given; else, with a source
  // directory, that directory followed by name from its first "/"; else
  // none (empty).
  static GStr PhysicalFile(const char* name, const char* file);
  // obj as a model; Z004 naming name with type "ZUL" when it is none.
  static refptr<XMLModel> AsModel(const refptr<GCacheObj>& obj, const char* name);

  // Parses the physical file into a new tree (see Flush).
  void Reload() override;
  // The tree a reload installs, made from the tree just loaded; a plain
  // model installs it as it is.
  virtual refptr<XMLTree> Finish(const refptr<XMLTree>& tree) { return tree; }
  // Makes tree (may be null) the current tree.
  void SetTree(const refptr<XMLTree>& tree);

 private:
  // Guards the pointer; the tree itself is never changed once set.
  mutable std::mutex tree_lock_;
  refptr<XMLTree> tree_;
};

// The base model is held counted, so that a base that left the cache stays
// valid until this model finds the cached one again; the base's used-by
// map holds this model without count, so no cycle forms, and the cache
// takes this model out of that map when it leaves the cache.
class XMLUserModel : public XMLModel {
 public:
  // name is a composed key; its identity and language are taken from it.
  XMLUserModel(const char* name, const char* file);

  const char* ClassName() const override { return "XMLUserModel"; }
  // A model whose key names an identity or language is built per identity.
  bool IsPerIdentity() const override { return !base_name_.IsEmpty(); }

  // The cache's factory, with the physical file as XMLModel::Create makes it.
  static GCacheObj* Create(const char* name, const char* file);
  // The refreshed model of the file name for identity and language (either
  // may be null), made when absent. Another kind under the key raises Z004.
  // Without identity and language in use the key is the path, and a plain
  // model cached there is returned.
  static refptr<XMLModel> Find(const char* name, IdentityNode* identity, const char* language);

  // A key without identity and language part rebuilds as a plain model,
  // expanded for no identity. Otherwise the base model is found (and held),
  // refreshed, its stored exception taken over and its tree copied; the copy
  // is translated, then expanded for the identity, and installed.
  void Flush() override;
  // As XMLModel::SetDirty, but only users of the UI node kind are marked
  // dirty; the other users are expired.
  void SetDirty(bool propagate, bool shared) override;

 protected:
  // A plain key's tree expanded for no identity; null (and the error
  // stored) when the expansion fails.
  refptr<XMLTree> Finish(const refptr<XMLTree>& tree) override;

 private:
  // Finds the base model when there is none yet or it left the cache, and
  // on the first time declares what this model is built from.
  void FindBase();
  // The base's tree copied, translated and expanded; null without base tree
  // or, with the error stored, when translation or expansion fails.
  refptr<XMLTree> BuildCopy(const refptr<XMLTree>& base_tree);
  // Translates the copy of the base's tree into this model's language.
  void Translate(XMLTree& copy, const XMLTree& base_tree) const;

  // The name of the base model; empty for a plain key.
  const GStr base_name_;
  refptr<XMLModel> base_;
  refptr<IdentityNode> identity_;
  GStr language_;
};
