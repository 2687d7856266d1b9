// GDBHost: what the database layer needs of the engine above it: its
// database contexts, the object cache's placeholders for tables and their
// dirty marks, the expansion of hook statements for the calling
// thread's request, and the housekeeping thread that reads the tables. The engine object plays it, registering
// itself when it starts and withdrawing when it ends; without it tables get
// no placeholders and hooks run as written.
#pragma once

#include <cstdint>
#include <vector>

#include "common/base/gstr.h"
#include "common/base/refptr.h"

class GDBContext;

class GDBHost {
 public:
  // The registered engine, or null.
  static GDBHost* Get();
  static void Register(GDBHost* host);
  // Ends the registration of host (a different host stays registered).
  static void Withdraw(GDBHost* host);

  // Makes sure the object cache holds an object of the table's name (a
  // plain placeholder when none), so cached objects can depend on it.
  virtual void AddTablePlaceholder(const GStr& name) = 0;
  // The hook statement with its "$" names and expressions expanded for the
  // calling thread's request, values unescaped.
  virtual GStr ExpandHook(const GStr& text) = 0;

  // The database context of the name (null or "default", without regard to
  // case: the default one; null when none is named), made on first use
  // with the connection string (empty: from the registry); one that is not
  // configured raises D015 unless raw.
  virtual refptr<GDBContext> GetDBContext(const char* name, const GStr& connection_string, bool raw) = 0;
  // The default context's name (empty: none).
  virtual const GStr& GetDefaultContextName() const = 0;
  // Marks the cached objects of the tables' names dirty, under one hold of
  // the cache.
  virtual void SetTablesDirty(const std::vector<GStr>& names) = 0;
  // Tells the table's cached object (made as a placeholder when missing)
  // that the table's structure changed.
  virtual void NotifyTableChanged(const GStr& name) = 0;

  // Wakes the housekeeping thread for a pass that reads the tables not yet
  // ready (nothing when the engine has no such thread).
  virtual void RequestTableReinit() = 0;
  // Whether the engine has a housekeeping thread that reads tables.
  virtual bool HasTableReader() = 0;
  // Milliseconds the housekeeping thread's current pass has run; 0 when it
  // is idle or absent.
  virtual int64_t GetTableReaderRunTime() = 0;

 protected:
  ~GDBHost() = default;
};
