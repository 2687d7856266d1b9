// GFuncsHost: the engine services the built-ins need that the request, page,
// cache and thread roles below them do not give, asked through a role the
// engine object plays. The engine registers itself when it starts and
// withdraws when it ends; without a registered engine the built-ins that
// need it fail as the engine's absence requires. The engine's sleep, rates
// and clock come through GEngineLink and GRequestHost, its identities and
// rights through GCacheHost.
#pragma once

class GFuncsHost {
 public:
  // The registered engine, or null.
  static GFuncsHost* Get();
  static void Register(GFuncsHost* host);
  // Ends the registration of host (a different host stays registered).
  static void Withdraw(GFuncsHost* host);

  // Passwords: the engine's measured bcrypt speed in iterations per second
  // (0 before it was measured), and a raise of it by a hash that achieved
  // the given speed: a higher one moves the measured speed a quarter of the
  // way towards it; the speed is never lowered, also when threads raise it
  // at once.
  virtual double GetBcryptSpeed() const = 0;
  virtual void RaiseBcryptSpeed(double achieved) = 0;

 protected:
  ~GFuncsHost() = default;
};
