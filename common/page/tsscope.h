// GTSScope: the variable scope several requests share (the application scope
// and the session scopes with the scopes that alias them). Every access runs
// under its own recursive mutex; it remembers whether it was changed, writes
// its variables to a stream and reads them back (the session record), and
// shows them on a sysinfo page.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>

#include "common/base/gstr.h"
#include "common/base/locks.h"
#include "common/base/refptr.h"
#include "common/page/scope.h"

class GRequestLink;

// Each operation waits up to the lock time-out (30 s) for the mutex; a wait
// that times out raises the engine's mutex time-out (W002). The thread that
// holds the mutex may enter it again (the sysinfo page evaluates an
// expression that reads the scope).
//
// A value handed out (a lookup, a member path, a step of the walk) is a new
// handle that shares the stored value's payload, made under the mutex: an
// assignment on another thread replaces the stored handle's payload under
// the mutex, so a reader that took the payload from the stored handle after
// the lookup could take one already freed. The payload a reader holds is
// shared, so a later change of the variable copies it first (copy on write)
// and the reader keeps what it read. Changes go through SetVar, UnsetVar and
// TestAndSetVar only.
//
// With private underscores, variables whose name begins with "_" neither
// mark the scope changed nor are written to the stream.
//
// The stream record: the variable count in decimal, "{", per variable its
// name, a NUL and the value's stream form (ZenItem::Serialize), then "}".
class GTSScope : public GScope, public GSync {
 public:
  static constexpr uint32_t kLockTimeoutMs = 30000;

  GTSScope(const GStr& name, bool strict, bool read_only, bool private_underscores);
  // A scope that stands for aliased (which must not be null): every
  // variable operation goes to it, under this scope's mutex and then its
  // own.
  static refptr<GTSScope> MakeAlias(GScope* aliased, bool strict, bool read_only, bool private_underscores);

  // Marks the scope changed (unless the name is private), then sets.
  bool SetVar(const GStr& name, ZenItem* value, bool force = false) override;
  refptr<ZenItem> GetVar(const GStr& name, int strictness = 0) const override;
  ZenItem* PeekVar(const GStr& key, uint32_t hash, refptr<ZenItem>& keep) const override;
  bool UnsetVar(const GStr& name, bool force = false, int strictness = 0) override;
  // The script walk, one step under the mutex at a time: other threads may
  // set and unset variables between the steps. Each step gives a new node
  // holding a new handle (see above).
  refptr<GVarNode> FirstVar() override;
  refptr<GVarNode> NextVar() override;

  // Writes the record (without private variables) and clears the changed
  // flag; a scope without variables writes "0{}".
  void WriteVars(std::ostream& stream);
  // Clears the changed flag and replaces the variables by those of the
  // record. A record that is damaged (a count that is no 32-bit number or
  // is negative, a wrong brace, a cut-short or malformed entry) gives false
  // at once; the variables read before the damage stay.
  bool ReadVars(std::istream& stream);
  // Whether a variable that is not private was set since the last write or
  // read.
  bool IsChanged() const { return changed_; }

  // The sysinfo page of the scope: with full_page a whole HTML page (status
  // "200 OK"), else only the list of variables.
  void Display(GRequestLink& request, bool full_page);

  // The mutex wait of every operation (kLockTimeoutMs unless changed).
  void SetLockTimeout(uint32_t milliseconds) { lock_timeout_ms_ = milliseconds; }

 private:
  // A hold of the mutex for one operation; raises W002 on a time-out.
  class Hold {
   public:
    explicit Hold(const GTSScope& scope);

   private:
    GMutex::GLock lock_;
  };

  // The compare and store of TestAndSetVar as one step under the mutex.
  bool CompareAndStore(const GStr& name, const refptr<ZenItem>& given, bool store) override;

  bool IsPrivate(const GStr& name) const { return private_underscores_ && name.GetLength() > 0 && name[0] == '_'; }

  const bool private_underscores_;
  std::atomic<bool> changed_{false};
  uint32_t lock_timeout_ms_ = kLockTimeoutMs;
};
