// GFuncsHost: the engine services the built-ins need that the request, page,
// cache and thread roles below them do not give, asked through a role the
// engine object plays. The engine registers itself when it starts and
// withdraws when it ends; without a registered engine the built-ins that
// need it fail as the engine's absence requires.
#pragma once

#include <cstdint>

#include "common/base/refptr.h"

class GHttpRequest;

class GFuncsHost {
 public:
  // The registered engine, or null.
  static GFuncsHost* Get();
  static void Register(GFuncsHost* host);
  // Ends the registration of host (a different host stays registered).
  static void Withdraw(GFuncsHost* host);

  // Request, server and trace control (func_control.cpp).
  // The running request with that engine request id, held; null when no
  // thread of the engine runs one.
  virtual refptr<GHttpRequest> FindRequestById(uint32_t request_id) = 0;
  // Whether a restart of the engine was asked for.
  virtual bool IsRestartPending() const = 0;
  // Marks the calling thread as running a long-running request, which a
  // restart counts apart from the normal ones.
  virtual void MarkThreadLongRunning() = 0;
  // The engine-wide trace options (the override when set, else the
  // setting), and the override (negative: none).
  virtual uint32_t GetTraceOptions() const = 0;
  virtual void SetTraceOptionsOverride(long options) = 0;

 protected:
  ~GFuncsHost() = default;
};
