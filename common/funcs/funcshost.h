// GFuncsHost: the engine services the built-ins need that the request, page,
// cache and thread roles below them do not give, asked through a role the
// engine object plays. The engine registers itself when it starts and
// withdraws when it ends; without a registered engine the built-ins that
// need it fail as the engine's absence requires.
#pragma once

#include "common/base/refptr.h"

class GSession;
class ZenItem;

class GFuncsHost {
 public:
  // The registered engine, or null.
  static GFuncsHost* Get();
  static void Register(GFuncsHost* host);
  // Ends the registration of host (a different host stays registered).
  static void Withdraw(GFuncsHost* host);

  // Sessions (session_requests): the descriptions of the requests running
  // in the engine, one hash each; with a session only those bound to it.
  virtual refptr<ZenItem> FindRequests(GSession* session) = 0;

 protected:
  ~GFuncsHost() = default;
};
