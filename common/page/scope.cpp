// Variable scopes and the scope-stack guard.
#include "common/page/scope.h"

#include "common/request/httpreq.h"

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

GScopePusher::GScopePusher(GHttpRequest* request, GScope* scope) : _request(request), _pushed(request && scope) {
  if (_pushed) _request->PushScope(scope);
}

GScopePusher::~GScopePusher() {
  if (_pushed) _request->PopScope();
}
