// Variable scopes and the scope-stack guard.
#include "common/page/scope.h"

#include "common/base/msgformat.h"

GScope::GScope(const GStr& name, const GStr& alias, bool strict, bool read_only)
    : _name(name), _alias(alias), _strict(strict), _read_only(read_only) {}

int GScope::FindVar(const GStr& name) const {
  for (size_t i = 0; i < _vars.size(); ++i) {
    if (_vars[i]->GetName().EqualsNoCase(name.view())) return static_cast<int>(i);
  }
  return -1;
}

void GScope::SetVar(const GStr& name, ZenItem* value) {
  refptr<ZenItem> entry = new ZenItem(name, value ? value->GetData() : nullptr);
  const int index = FindVar(name);
  if (index >= 0) {
    _vars[static_cast<size_t>(index)] = entry;
  } else {
    _vars.push_back(entry);
  }
}

refptr<ZenItem> GScope::GetVar(const GStr& name) const {
  const int index = FindVar(name);
  return index < 0 ? nullptr : _vars[static_cast<size_t>(index)];
}

bool GScope::FirstVar(size_t& cursor, GStr& name, refptr<ZenItem>& value) const {
  cursor = 0;
  return NextVar(cursor, name, value);
}

bool GScope::NextVar(size_t& cursor, GStr& name, refptr<ZenItem>& value) const {
  if (cursor >= _vars.size()) return false;
  value = _vars[cursor++];
  name = value->GetName();
  return true;
}

GScope* GScopeStack::FindScope(const GStr& name) const {
  if (scopes_.empty()) return nullptr;
  if (name == ".") return scopes_.back().get();
  for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
    if ((*it)->GetName().EqualsNoCase(name.view()) || (*it)->GetAlias().EqualsNoCase(name.view())) return it->get();
  }
  return nullptr;
}

refptr<ZenItem> GScopeStack::GetVariable(const GStr& name, int strictness) const {
  GScope* strict_scope = nullptr;
  refptr<ZenItem> found;
  const long colons = name.Find("::");
  const long dot = name.Find('.');
  if (colons > 0 || dot > 0) {
    const size_t split = static_cast<size_t>(colons > 0 ? colons : dot);
    GScope* scope = FindScope(name.Left(split));
    const GStr var = name.Mid(split + (colons > 0 ? 2 : 1));
    if (scope) {
      found = scope->GetVar(var);
      strict_scope = scope;
    }
  } else {
    for (auto it = scopes_.rbegin(); it != scopes_.rend() && !found; ++it) found = (*it)->GetVar(name);
    if (!scopes_.empty()) strict_scope = scopes_.back().get();
  }
  if (found || strictness < 0) return found;
  if (strictness > 0 || (strict_scope && strict_scope->IsStrict())) ThrowUnknownVariable(name);
  return nullptr;
}

GScopePusher::GScopePusher(GScopeStack* request, GScope* scope) : request_(request), pushed_(request && scope) {
  if (pushed_) request_->PushScope(scope);
}

GScopePusher::~GScopePusher() {
  if (pushed_) request_->PopScope();
}
