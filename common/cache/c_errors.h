// GCErrors: the application's own titles and texts of the engine's coded
// errors, per language, held by error id ("%c%03d.%s": letter, number and
// language, e.g. "H015.en"), loaded from the table "errors". The engine has
// one such object, "errors"; an application data file may provide it
// prebuilt. It is the coded messages' source of application texts
// (GErrTextOverride).
// ErrorNode: one entry, never changed after it is built.
#pragma once

#include <iosfwd>
#include <memory>

#include "common/base/errmsg.h"
#include "common/base/gstr.h"
#include "common/base/hashmap.h"
#include "common/base/refptr.h"
#include "common/cache/cacheobj.h"

class ErrorNode : public RefBase_TS {
 public:
  ErrorNode(const GStr& id, const GStr& error, const GStr& info) : id_(id), error_(error), info_(info) {}

  const GStr& GetId() const { return id_; }
  // The application's title and text of the error.
  const GStr& GetError() const { return error_; }
  const GStr& GetInfo() const { return info_; }

 private:
  const GStr id_;
  const GStr error_;
  const GStr info_;
};

class GCErrors : public GCacheObj, public GErrTextOverride {
 public:
  // An object of the name (null: none, as the stream factory makes it),
  // without file, with no entries.
  explicit GCErrors(const char* name);

  const char* ClassName() const override { return "GCErrors"; }

  // The entry of the code in language (null or empty: the calling thread's
  // request's language), or null; no other language is tried.
  refptr<ErrorNode> Find(char letter, int number, const char* language);
  // The application's title and text of the code in the request's language.
  bool Find(char letter, int number, GStr& title, GStr& text) override;
  size_t Count();

  // Stamps the build, then, unless the engine has an application data file
  // (whose texts stay), reads the table into a new map, which replaces the
  // entries only when the whole table was read: a failure keeps the entries
  // in use and raises the database's error. Wholly under the build lock.
  void Flush() override;
  // The base part, then at depth 0 the entries, HTML-escaped.
  void Display(GRequestLink* request, int depth) override;

  // The record: the base record, the number of entries in decimal, "{",
  // per entry its id, title and text as text fields, "}".
  void Write(std::ostream& out) override;
  // Reads the record: the entries replace the object's (a later id
  // replaces an earlier one). A negative count or a wrong marker raises
  // C005.
  void Read(std::istream& in) override;
  // A new object read from in; its shared-directory marker file is set
  // once the name is known.
  static refptr<GCacheObj> CreateFromStream(std::istream& in);

 private:
  using EntryMap = StringHashMap<refptr<ErrorNode>>;

  // Reads the table "errors" of the default database context into entries
  // (a later row of an id replaces an earlier one); the number of rows.
  static int ReadTable(EntryMap& entries);

  // Under BuildLock(); replaced whole by a reload.
  std::unique_ptr<EntryMap> entries_;
};
