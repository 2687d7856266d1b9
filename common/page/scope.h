// GScope: a named, counted variable scope of the page language; GScopeStack,
// the stack of scopes through which a request finds its variables; and
// GScopePusher, the guard that keeps a scope on such a stack.
#pragma once

#include <vector>

#include "common/base/enginelink.h"
#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "common/base/zendata.h"

class GScope : public RefBase_TS {
 public:
  GScope(const GStr& name, const GStr& alias, bool strict, bool read_only);

  const GStr& GetName() const { return _name; }
  const GStr& GetAlias() const { return _alias; }
  bool IsStrict() const { return _strict; }
  bool IsReadOnly() const { return _read_only; }

  // Creates or replaces the variable; names compare without regard to case.
  virtual void SetVar(const GStr& name, ZenItem* value);
  // The variable, or null when it does not exist.
  virtual refptr<ZenItem> GetVar(const GStr& name) const;

  // Enumeration in the scope's order: index 0 first, false past the end.
  bool FirstVar(size_t& cursor, GStr& name, refptr<ZenItem>& value) const;
  bool NextVar(size_t& cursor, GStr& name, refptr<ZenItem>& value) const;
  size_t VarCount() const { return _vars.size(); }

 private:
  int FindVar(const GStr& name) const;

  GStr _name;
  GStr _alias;
  bool _strict;
  bool _read_only;
  std::vector<refptr<ZenItem>> _vars;  // each handle carries its variable's name
};

// The scope stack of a request, searched from the top.
class GScopeStack : public GVariableSource {
 public:
  void PushScope(GScope* scope) { scopes_.push_back(scope); }
  void PopScope() { scopes_.pop_back(); }
  // The variable: a "scope::name" or "scope.name" in that scope, a plain name
  // through the scope stack. Missing with positive strictness (or 0 in a
  // strict scope) raises S027; a negative strictness never raises.
  refptr<ZenItem> GetVariable(const GStr& name, int strictness) const override;
  // The topmost scope of that name ("." = the top scope), or null.
  GScope* FindScope(const GStr& name) const;

 protected:
  ~GScopeStack() = default;

 private:
  std::vector<refptr<GScope>> scopes_;
};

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
