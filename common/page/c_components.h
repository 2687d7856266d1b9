// GCComponents: the application's component definitions, the XML file
// "/_components.xml" of the source directory held as a cached model, with a
// table of resolved entries (ComponentNode) made on first request per
// component id and language. Each element with an "id" names a component of
// one kind by its element name: a template page, an included page, a
// generator procedure of a page file, or a method.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "common/base/gstr.h"
#include "common/base/hashmap.h"
#include "common/base/refptr.h"
#include "common/cache/xmlmodel.h"

class GPageModel;
class GPageTree;
class GProcedure;
class GRequestLink;
class XMLNode;

// One resolved component for one language. Filled while the registry's
// build lock is held, then shared by reference: holders keep what they got
// after the registry dropped the entry.
class ComponentNode : public RefBase_TS {
 public:
  enum Kind : int32_t { kUnknown = 0, kTemplate = 1, kInclude = 2, kProcedure = 3, kMethod = 4 };

  // Seconds between two checks of an entry's source.
  static constexpr int64_t kCheckSeconds = 10;
  // The next check of an entry when the engine runs from an application
  // data file: a time that never comes.
  static constexpr int64_t kNeverCheck = INT64_MAX;

  ComponentNode(Kind kind, const GStr& language);

  // The kind's name ("unknown", "template", "include", "procedure",
  // "method").
  static const char* KindName(int32_t kind);

  // Brings the source, its tree for the entry's language and (procedure
  // kind) the procedure up to date, then sets the next check: the engine's
  // clock plus kCheckSeconds, or never with a data file. C014 when the
  // procedure is missing, C015 when it takes parameters.
  void Refresh();

  Kind GetKind() const { return kind_; }
  const GStr& GetLanguage() const { return language_; }
  int64_t GetNextCheck() const { return next_check_; }
  const refptr<GPageModel>& GetSource() const { return source_; }
  const refptr<GPageTree>& GetTree() const { return tree_; }
  const GStr& GetProcName() const { return proc_name_; }
  const refptr<GProcedure>& GetProcedure() const { return procedure_; }
  const GStr& GetAuth() const { return auth_; }

 private:
  friend class GCComponents;

  Kind kind_;
  GStr language_;
  int64_t next_check_ = 0;
  refptr<GPageModel> source_;
  refptr<GPageTree> tree_;
  GStr proc_name_;
  refptr<GProcedure> procedure_;
  GStr auth_;
};

// The entry table is read and changed only under the build lock, which a
// lookup holds throughout, entry building included.
class GCComponents : public XMLModel {
 public:
  // The registry's cache name.
  static constexpr const char kName[] = "/_components.xml";

  // Either may be null.
  GCComponents(const char* name, const char* file);
  ~GCComponents() override;

  const char* ClassName() const override { return "GCComponents"; }

  // A registry without name and file, read from an XMLModel record; the
  // loader of the tag "GCComponents" of application data files.
  static refptr<GCacheObj> CreateFromStream(std::istream& in);

  // The entry of component id for language (null or empty: the language of
  // the thread's request), or null when the file has no such id; a missing
  // id stays missing until the next flush. An entry due for its check is
  // refreshed first. C013, C014, C015 and C020 (and errors of the page
  // models) leave the key absent, so the next lookup tries again.
  refptr<ComponentNode> FindComponent(const GStr& id, const char* language);

  // Reloads when dirty, then drops every entry.
  void Flush() override;
  // The model's display, then (depth 0 only) the entry table.
  void Display(GRequestLink* out, int depth) override;

 private:
  // The entry for element (found by id) in language; raises the errors of
  // FindComponent.
  refptr<ComponentNode> BuildEntry(const XMLNode& element, const GStr& id, const GStr& language);
  // A required attribute of element, or C013 naming it.
  GStr RequiredAttr(const XMLNode& element, const GStr& id, const char* name) const;

  StringHashMap<refptr<ComponentNode>> entries_;
};
