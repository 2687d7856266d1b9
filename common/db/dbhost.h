// GDBHost: what the database layer needs of the engine above it: the object
// cache's placeholders for tables and the expansion of hook statements for
// the calling thread's request. The engine object plays it, registering
// itself when it starts and withdrawing when it ends; without it tables get
// no placeholders and hooks run as written.
#pragma once

#include "common/base/gstr.h"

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

 protected:
  ~GDBHost() = default;
};
