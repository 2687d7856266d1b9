// GCErrors: the application's own titles and texts of the engine's coded
// errors, per language, held by error id ("%c%03d.%s": letter, number and
// language, e.g. "H015.en"). The engine has one such object, "errors"; an
// application data file may provide it prebuilt.
// ErrorNode: one entry, never changed after it is built.
#pragma once

#include <iosfwd>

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

class GCErrors : public GCacheObj {
 public:
  // An object of the name (null: none, as the stream factory makes it),
  // without file, with no entries.
  explicit GCErrors(const char* name);

  const char* ClassName() const override { return "GCErrors"; }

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
  // Under BuildLock().
  StringHashMap<refptr<ErrorNode>> entries_;
};
