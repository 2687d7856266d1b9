// GFuncsHost: the engine services the built-ins need that the request, page,
// cache and thread roles below them do not give, asked through a role the
// engine object plays. The engine registers itself when it starts and
// withdraws when it ends; without a registered engine the built-ins that
// need it fail as the engine's absence requires.
#pragma once

#include "common/base/gstr.h"
#include "common/base/refptr.h"

class ZenItem;

class GFuncsHost {
 public:
  // The registered engine, or null.
  static GFuncsHost* Get();
  static void Register(GFuncsHost* host);
  // Ends the registration of host (a different host stays registered).
  static void Withdraw(GFuncsHost* host);

  // Databases.
  // The calling thread's analysis of an SQL text: the list of the named
  // lists "reads", "writes" and "alters" of the tables it names.
  virtual refptr<ZenItem> AnalyzeSQLStatement(const GStr& sql) = 0;

 protected:
  ~GFuncsHost() = default;
};
