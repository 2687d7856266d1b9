// GScriptHost: what the script blocks ask of the engine object, which lives
// above this layer and registers itself when it starts: the limits a
// script runs under and whether running scripts must stop. Without a
// registered engine the defaults answer.
#pragma once

#include <cstddef>
#include <cstdint>

// The heap a script may use when the settings name none.
inline constexpr uint32_t kDefaultScriptMemoryLimit = 64u << 20;
// The time a script block or a stylesheet transform may take when the
// settings name none (or 0), in milliseconds: a minute, as long as the
// longest wait a page may ask for itself (sleep) and as the end of a
// request waits for its last write to the client.
inline constexpr uint32_t kDefaultScriptTimeLimit = 60000;

class GScriptHost {
 public:
  // The registered engine, or null.
  static GScriptHost* Get();
  static void Register(GScriptHost* host);
  // Ends the registration of host (a different host stays registered).
  static void Withdraw(GScriptHost* host);

  // The longest one script block may run, in milliseconds (0: no limit);
  // the setting "Script Time Limit". This host allows
  // kDefaultScriptTimeLimit.
  virtual uint32_t GetScriptTimeLimit() const;
  // The most bytes a script's heap may hold (0: no limit); the setting
  // "Script Memory Limit". This host allows kDefaultScriptMemoryLimit.
  virtual uint32_t GetScriptMemoryLimit() const;
  // Whether running scripts must end now: a restart is pending, the engine
  // failed or it is shutting down. This host never asks that.
  virtual bool ShouldScriptsStop() const;

 protected:
  ~GScriptHost() = default;
};
