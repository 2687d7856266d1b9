// GScope: a named, counted variable scope of the page language; GScopeStack,
// the stack of scopes through which a request finds and stores its
// variables; and GScopePusher, the guard that keeps a scope on such a stack.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "common/base/enginelink.h"
#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "common/base/zendata.h"
#include "common/base/zenhash.h"
#include "common/db/dbsanity.h"
#include "common/page/partcheckrun.h"

class GLoopLookups;
class GSQLScope;

// A scope's variables, keyed by lower-cased name. A name given to the
// variable operations may reach into values: it is lower-cased as a whole and
// split at its first "."; the head names the variable, the rest is a path of
// components separated by "." (a backslash makes the next character part of
// the component). A component "#n" is a list position counted from 0; any
// other component is a member: the list item of that name (without regard to
// case) or the hash entry of that key.
//
// Strictness, for lookups and removals: positive demands the variable,
// negative never does, 0 follows the scope's strict flag. A scope with an
// alias forwards every variable operation to the alias.
//
// Failures are GFuncExc: S041 (a missing variable where it is demanded),
// S046 (a change of a read-only scope without force), S053 (a list position
// past the end of a list) and S004 (an object that refuses a property).
// Nothing is changed by a refused set or unset.
//
// The header (name, alias and both flags) is under a self-check: its byte
// hash, the Checksum of its contents and a byte copy are saved when the scope
// is made, and CheckSanity reports any difference as memory corruption.
//
// A scope has no lock: it belongs to one request or one thread.
class GScope : public RefBase_TS {
 public:
  // An empty name counts as none. With an alias name, the topmost scope of
  // that name on the calling thread's request stack becomes the alias (none
  // when there is no such scope); a scope without a name takes the alias's.
  // The name is kept lower-cased.
  GScope(const GStr& name, const GStr& alias, bool strict, bool read_only);
  ~GScope() override;

  // A writable scope with source's name holding, for every variable of
  // source that has a value, a new variable sharing that value's payload
  // (copied on write): the call scope of a procedure.
  static refptr<GScope> MakeCopy(const GScope& source, bool strict);
  // A scope that carries target's name and forwards every variable
  // operation to it, applying its own flags in front.
  static refptr<GScope> MakeAlias(GScope* target, bool strict, bool read_only);

  const GStr& GetName() const { return header_.name; }
  GScope* GetAlias() const { return header_.alias.get(); }
  bool IsStrict() const { return header_.strict != 0; }
  bool IsReadOnly() const { return header_.read_only != 0; }

  // The checksum of the header's contents: the byte hash of the name (0
  // without one), XOR 0xF000 for a read-only scope (else 0x0F00), XOR
  // 0x00F0 for a strict one (else 0x000F).
  virtual uint16_t Checksum() const;
  // Compares the header with its saved hash, checksum and copy; a
  // difference fails the engine and raises W012 (GFatalExc*).
  void CheckSanity() const;
  // The self-check of a lookup: during a page run (PartCheckRun) the first
  // time the run reaches the scope, since popping a scope checks it again;
  // outside a run every time.
  void CheckOnEntry() const;

  // Stores a handle sharing value's payload (null: undef) at the name,
  // creating the variable, hash entries and list items on the way; a value
  // along the path that is neither list, hash nor object becomes a list
  // whose first item is the old value (when it had one). Every value on the
  // path is unshared first, so copies taken earlier keep their contents. A
  // path that reaches an object is handed to the object's property setter.
  // True when stored.
  virtual bool SetVar(const GStr& name, ZenItem* value, bool force = false);
  // The stored handle itself (changes through it change the variable), or
  // null when missing and not demanded. A class that overrides GetVar
  // overrides PeekVar as well.
  virtual refptr<ZenItem> GetVar(const GStr& name, int strictness = 0) const;
  // GetVar(key, -1) for a lower-cased name without path, whose table hash
  // (ZenHash::KeyHash) the caller keeps, for a caller that only reads the
  // value: the stored item, or null. The items of a scope's own table need
  // no reference, since the scope belongs to the calling thread; a scope
  // that computes its values or shares them with other threads puts a
  // reference into keep, which the caller holds while it reads.
  virtual ZenItem* PeekVar(const GStr& key, uint32_t hash, refptr<ZenItem>& keep) const;
  // Removes the variable, or the list item or hash entry the path names
  // (unsharing every value on the way); true when something was removed.
  virtual bool UnsetVar(const GStr& name, bool force = false, int strictness = 0);

  // The script walk of the variables in the table's order: FirstVar starts
  // it (null for an empty scope), NextVar goes on (null at the end). One
  // walk per scope at a time.
  virtual refptr<GVarNode> FirstVar();
  virtual refptr<GVarNode> NextVar();

  // The variable of that lower-cased name (no path), or null.
  refptr<GVarNode> FindVarNode(const GStr& name) const;
  // The table PeekVar reads without taking references: the scope's own,
  // null for an alias or before the first set.
  const ZenHash* PlainTable() const { return header_.alias ? nullptr : vars_.get(); }

  // Whether the variable is missing or its value differs from value (null:
  // undef), in the scope at the end of the alias chain. With store, a
  // differing variable takes value's payload and a missing one is set
  // (forced).
  bool TestAndSetVar(const GStr& name, ZenItem* value, bool store);

 protected:
  // TestAndSetVar in the scope at the end of the alias chain, given not
  // null; a shared scope makes it one step under its lock.
  virtual bool CompareAndStore(const GStr& name, const refptr<ZenItem>& given, bool store) {
    return StoreIfDiffering(GetVar(name, -1), name, given, store);
  }
  // The compare and store on found, the variable's handle (null: missing).
  bool StoreIfDiffering(const refptr<ZenItem>& found, const GStr& name, const refptr<ZenItem>& given, bool store);
  // Whether a missing variable is an error under strictness here.
  bool MissingIsError(int strictness) const { return strictness > 0 || (strictness == 0 && header_.strict); }
  // Saves the header's hash, checksum and copy. The constructor saves them
  // with this class's Checksum; a derived scope that computes its own saves
  // again at the end of its constructor.
  void SaveSanityCopy();
  // S041 naming the scope and the variable; S046 naming the scope.
  [[noreturn]] void ThrowNoSuchVariable(const GStr& name) const;
  [[noreturn]] void ThrowReadOnly() const;
  // Makes the scope forward to target and carry its name (saves the
  // self-check again).
  void SetAlias(GScope* target);
  // The variable table (null before the first set), and its replacement.
  ZenHash* Vars() const { return vars_.get(); }
  void ReplaceVars(std::unique_ptr<ZenHash> vars) { vars_ = std::move(vars); }

 private:
  friend class GScopeTestPeer;

  // The members under the self-check, laid out without padding.
  struct Header {
    GStr name;
    refptr<GScope> alias;
    uint8_t strict;
    uint8_t read_only;
    uint8_t reserved[6];
  };
  static_assert(sizeof(Header) == sizeof(GStr) + sizeof(refptr<GScope>) + 8, "the header must have no padding");


  Header header_;
  GSanityCopy sanity_{sizeof(Header), GSanityCopy::kBackupFirst};
  std::unique_ptr<ZenHash> vars_;  // made on the first set
  // The last run that checked the scope on entry (outside the header: runs
  // on several threads share a shared scope).
  mutable std::atomic<uint64_t> checked_run_{0};
};

// The scope stack of a request: at most kScopeSlots scopes, the last pushed
// on top. Variable names are lower-cased first; when the first "." or ":"
// of a name is a ":", it must begin "::" (else S025), the text before it
// names a scope (FindScope; empty: the top scope) and the text after it is
// the variable's name there. Any other name, dots included, is a variable
// path in the top scope. A scope that is not on the stack (or an empty
// stack) is S026 with "var" and "scopename". Every scope used passes its
// self-check first.
//
// The stack belongs to the request's own thread.
class GScopeStack : public GVariableSource {
 public:
  // Pushing onto kScopeWarnLimit scopes raises W007 once per stack (the
  // scope is not pushed); later pushes go on until kScopeSlots.
  static constexpr size_t kScopeWarnLimit = 128;
  static constexpr size_t kScopeSlots = 133;

  // The scope stack of the request the calling thread serves, or null when
  // the thread serves none.
  static GScopeStack* Current();

  // Pushes the scope (it gains a reference). On kScopeWarnLimit scopes the
  // first time: W007 with "limit" 128. On kScopeSlots scopes: the error log
  // says so, the engine is marked unhealthy, OnScopeOverflow ends the
  // request and W007 with "limit" 133 is raised already reported, so that
  // no page handler takes it; the process goes on.
  void PushScope(GScope* scope);
  // Pops the top scope (a failed assertion on an empty stack) and calls
  // OnScopePopped.
  void PopScope();
  size_t GetScopeCount() const { return count_; }
  // From the top down, starting below the scope below when it is given (no
  // scope when below is not on the stack or is the lowest): each leading
  // "." of name passes over one scope, so n dots alone give the n-th scope;
  // the rest of the name is compared exactly with each scope's name.
  GScope* FindScope(const GStr& name, const GScope* below = nullptr) const;
  // The topmost SQL result scope, or null.
  GSQLScope* FindSQLScope() const;
  // The scope at index, counted from the lowest (0); and its replacement.
  GScope* ScopeAt(size_t index) const { return scopes_[index].get(); }
  void ReplaceScopeAt(size_t index, GScope* scope);

  // The variable, or null. Missing with positive strictness, or 0 where
  // its scope is strict, raises S027; a negative strictness never does.
  refptr<ZenItem> GetVariable(const GStr& name, int strictness) const override;
  // Whether the name is well formed and its scope is on the stack.
  bool HasScope(const GStr& name) const override;

  // Where a name leads, read once from its text: its lower-cased form, the
  // scope part (for S026), the name of the scope to find (null for the top
  // scope), the variable part, and malformed for a single ":".
  struct Address {
    GStr name;
    GStr scope_name;
    GStr find;
    GStr var;
    bool scoped = false;
    bool malformed = false;
    // A variable's own name (no path): its table hash, for PeekVar.
    bool plain = false;
    uint32_t hash = 0;
    // For an address read over and over (NewMemoId; 0: none): the calling
    // thread remembers where it found the variable (PeekAddressed).
    uint64_t memo_id = 0;
  };
  // A memo id no other address has.
  static uint64_t NewMemoId();
  static Address Split(const GStr& name);
  // The variable the address leads to when it is well formed, its scope is
  // on the stack and the variable is set, else null: GetVariable's lookup
  // without its errors for a malformed name, a missing scope or a missing
  // variable (a failed self-check still raises). For callers that read a
  // name many times and leave every error to GetVariable.
  refptr<ZenItem> FindAddressed(const Address& address) const;
  // FindAddressed for a caller that only reads the value (see
  // GScope::PeekVar): the item, valid while keep is held and the variable
  // stays. With a memo id, a variable of the top scope's own table is found
  // again without a lookup while that scope stays on top and no variable
  // has left its table. (Always inlined: a compiled expression's every
  // variable read is this memo's test.)
  [[gnu::always_inline]] ZenItem* PeekAddressed(const Address& address, refptr<ZenItem>& keep) const {
    // A memo is only ever written for a plain, unscoped, well-formed
    // address (the top scope's variable), so a memo of the address's id is
    // one of that address. A hit within the run that checked the scope
    // needs no check of its own. (Only a scope that answered without a
    // reference is remembered, so the table of a scope shared with other
    // threads is never read here.)
    const PeekMemo& memo = PeekMemos()[address.memo_id % kPeekMemos];
    if (address.memo_id != 0 && memo.memo_id == address.memo_id && count_ > 0 &&
        memo.scope == scopes_[count_ - 1].get() && memo.run != 0 && memo.run == PartCheckRun::Current() &&
        memo.table == memo.scope->PlainTable() && memo.table->Version() == memo.version) {
      return memo.item;
    }
    return PeekLookedUp(address, keep, nullptr);
  }
  // PeekAddressed within a loop's pass: what lookups (the loop's, see
  // GLoopLookups) hold is answered first, and a variable found in the top
  // scope's own table is added to them.
  ZenItem* PeekAddressed(const Address& address, refptr<ZenItem>& keep, GLoopLookups& lookups) const;
  // Stores the value under the name; the scope's answer (false when it
  // refuses the value) or its error.
  bool SetVariable(const GStr& name, ZenItem* value, bool force = false);
  // GetVariable and SetVariable for a name split once (Split), for a caller
  // that uses the same name over and over.
  refptr<ZenItem> GetAddressed(const Address& address, int strictness) const;
  bool SetAddressed(const Address& address, ZenItem* value, bool force = false);
  // Removes the variable or the member its path names; whether something
  // was removed, or the scope's error (S041 in a strict scope, S046 in a
  // read-only one without force).
  bool DeleteVariable(const GStr& name, bool force = false, int strictness = 0);

 protected:
  ~GScopeStack() = default;
  // What the request does once a scope was popped, and once the hard limit
  // was hit (end itself).
  virtual void OnScopePopped() {}
  virtual void OnScopeOverflow() {}

 private:
  // Where the calling thread last found the variable of a memo id: the
  // scope that was on top, the table that answered with that table's
  // version, and the item. While the version stays no entry has left the
  // table, so the node and the item it holds are still there.
  struct PeekMemo {
    uint64_t memo_id;
    uint64_t run;  // the page run that checked the scope (PartCheckRun)
    const GScope* scope;
    const ZenHash* table;
    uint64_t version;
    ZenItem* item;
  };
  static constexpr size_t kPeekMemos = 64;
  // The calling thread's memos. (Zero at the thread's start without an
  // initialiser: a thread-local with one is reached through a guard on
  // every use.)
  static PeekMemo (&PeekMemos())[kPeekMemos] {
    static thread_local PeekMemo memos[kPeekMemos];
    return memos;
  }

  // The scope a well-formed address leads to, or null when it is not on
  // the stack; each scope passed on the way has passed its self-check on
  // entry (GScope::CheckOnEntry).
  GScope* ScopeOf(const Address& address) const;
  // FindScope with each scope it reaches checked by check (GScope::CheckSanity
  // or GScope::CheckOnEntry).
  GScope* FindChecked(std::string_view name, const GScope* below, void (GScope::*check)() const) const;
  // The scope an address leads to (its own self-check passed); raises S025
  // or S026.
  GScope* Route(const Address& address) const;
  // PeekAddressed without a memo's answer: the lookup, remembered for the
  // next time (also in lookups, when they are given). Kept out of line, so
  // that a memo's hit saves no registers.
  __attribute__((noinline)) ZenItem* PeekLookedUp(const Address& address, refptr<ZenItem>& keep,
                                                  GLoopLookups* lookups) const;
  // The variable in the scope, a std::exception logged on the way.
  static refptr<ZenItem> Fetch(GScope* scope, const GStr& var);

  std::array<refptr<GScope>, kScopeSlots> scopes_;
  size_t count_ = 0;
  bool scope_overflow_ = false;
};

// The variables a loop's passes found in the loop's own scope, by the memo
// id of the address that found them. A loop checks them before each pass
// (Validate): they hold while the same scope is on top with the same table
// at the same version, within the same run (which checked the scope), so
// the node of each and the item it holds are still there. Within a pass
// only the loop's own expressions, which only read, run between two
// lookups; the loop forgets them (Forget) before anything else runs (an
// error's handling, the text evaluator). An expression then finds a
// variable again by one comparison.
class GLoopLookups {
 public:
  // Keeps what was found when the stack's top scope, its table, their
  // version and the run are those it was found under; forgets it otherwise.
  void Validate(const GScopeStack& scopes) {
    const size_t count = scopes.GetScopeCount();
    const GScope* top = count > 0 ? scopes.ScopeAt(count - 1) : nullptr;
    const ZenHash* table = top ? top->PlainTable() : nullptr;
    const uint64_t version = table ? table->Version() : 0;
    const uint64_t run = PartCheckRun::Current();
    if (top != scope_ || table != table_ || version != version_ || run != run_) Renew(top, table, version, run);
  }
  void Forget() { entries_ = {}; }
  // The item remembered for memo_id, or null.
  ZenItem* Find(uint64_t memo_id) const {
    const Entry& entry = entries_[memo_id % kEntries];
    return entry.memo_id == memo_id ? entry.item : nullptr;
  }
  // Remembers item, found in table, scope's own, when scope and table are
  // those of the last check, unchanged since.
  void Remember(uint64_t memo_id, const GScope& scope, const ZenHash& table, ZenItem* item);

 private:
  struct Entry {
    uint64_t memo_id;
    ZenItem* item;
  };
  static constexpr size_t kEntries = 16;

  // Forgets what was found, for what the check saw.
  void Renew(const GScope* scope, const ZenHash* table, uint64_t version, uint64_t run);

  std::array<Entry, kEntries> entries_{};
  const GScope* scope_ = nullptr;
  const ZenHash* table_ = nullptr;
  uint64_t version_ = 0;
  uint64_t run_ = 0;
};

inline ZenItem* GScopeStack::PeekAddressed(const Address& address, refptr<ZenItem>& keep,
                                           GLoopLookups& lookups) const {
  if (ZenItem* found = lookups.Find(address.memo_id)) return found;
  return PeekLookedUp(address, keep, &lookups);
}

// Pushes a scope on a request's scope stack for its lifetime; a null
// request or scope pushes nothing.
class GScopePusher {
 public:
  GScopePusher(GScopeStack* request, GScope* scope);
  ~GScopePusher();
  GScopePusher(const GScopePusher&) = delete;
  GScopePusher& operator=(const GScopePusher&) = delete;

 private:
  GScopeStack* request_;
  bool pushed_;
};

// Pushes scopes one after another on a request's scope stack for its
// lifetime and pops them in reverse order; a null scope is skipped.
class GScopePushers {
 public:
  explicit GScopePushers(GScopeStack* request) : request_(request) {}
  ~GScopePushers() {
    while (!pushed_.empty()) pushed_.pop_back();
  }
  GScopePushers(const GScopePushers&) = delete;
  GScopePushers& operator=(const GScopePushers&) = delete;

  void Push(GScope* scope) {
    if (scope) pushed_.push_back(std::make_unique<GScopePusher>(request_, scope));
  }

 private:
  GScopeStack* request_;
  std::vector<std::unique_ptr<GScopePusher>> pushed_;
};
