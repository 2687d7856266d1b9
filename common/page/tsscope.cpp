// The shared scope: every access under its mutex, the stream record of its
// variables and its sysinfo page.
#include "common/page/tsscope.h"

#include <istream>
#include <ostream>

#include "common/base/exceptions.h"
#include "common/base/gassert.h"
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/base/zenhash.h"
#include "common/cache/cachehost.h"
#include "common/cache/cstream.h"
#include "common/page/interpolate.h"

namespace {

// Gives threads that share one variable table orderly access to it. An operation first takes the
// scope's mutex through Hold, then runs the GScope version of itself, and lookups and walk steps
// return copied handles made before the mutex is released. WriteVars and ReadVars are the two
// halves of one record format and both clear the changed flag that SetVar raises. Display
// evaluates an expression over the scope while holding the mutex, so the nested lookups enter it a
// second time.
constexpr char kTsscopeSource[] = "tsscope.cpp";

// The name as a quoted string literal of the expression language: "\" and
// "'" escaped with a backslash.
GStr QuotedLiteral(const GStr& text) {
  // The name it's becomes 'it\'s', so a quote in the name can't end the literal early; an
  // unescaped backslash at the end would swallow the closing quote.
  GStr quoted("'");
  for (size_t i = 0; i < text.GetLength(); ++i) {
    if (text[i] == '\\' || text[i] == '\'') quoted += '\\';
    quoted += text[i];
  }
  quoted += '\'';
  return quoted;
}

// A node of the walk as handed out: the name and a new handle sharing the
// stored value's payload (the caller holds the scope's mutex).
refptr<GVarNode> NodeCopy(const refptr<GVarNode>& node) {
  if (!node) return nullptr;
  return new GVarNode(node->GetName(), node->GetItem() ? node->GetItem()->Copy().get() : nullptr);
}

}  // namespace

// Throwing from the constructor means that no operation's body runs without the mutex.
GTSScope::Hold::Hold(const GTSScope& scope) : lock_(scope, scope.lock_timeout_ms_) {
  if (!lock_.GetHandle()) ThrowEngineLockTimeout(kTsscopeSource, __LINE__);
}

GTSScope::GTSScope(const GStr& name, bool strict, bool read_only, bool private_underscores)
    : GScope(name, GStr(), strict, read_only), private_underscores_(private_underscores) {
  GTraceScope trace(ThreadTracer(), "GTSScope::GTSScope", "name='%.128s'", name.c_str());
}

refptr<GTSScope> GTSScope::MakeAlias(GScope* aliased, bool strict, bool read_only, bool private_underscores) {
  GTraceScope trace(ThreadTracer(), "GTSScope::GTSScope", "aliased_to='%.128s'", aliased->GetName().c_str());
  refptr<GTSScope> alias = new GTSScope(GStr(), strict, read_only, private_underscores);
  alias->SetAlias(aliased);
  return alias;
}

bool GTSScope::SetVar(const GStr& name, ZenItem* value, bool force) {
  const Hold hold(*this);
  // The flag goes up before the base class runs, so it is set whatever result the base returns.
  if (!IsPrivate(name)) changed_ = true;
  return GScope::SetVar(name, value, force);
}

refptr<ZenItem> GTSScope::GetVar(const GStr& name, int strictness) const {
  const Hold hold(*this);
  const refptr<ZenItem> stored = GScope::GetVar(name, strictness);
  // The copy is made before hold is destroyed, hence still under the mutex.
  return stored ? stored->Copy() : nullptr;
}

ZenItem* GTSScope::PeekVar(const GStr& key, uint32_t, refptr<ZenItem>& keep) const {
  // The returned pointer belongs to the copy in keep and is valid no longer than keep holds it.
  // The hash goes unused because the lookup is by name.
  keep = GetVar(key, -1);
  return keep.get();
}

bool GTSScope::UnsetVar(const GStr& name, bool force, int strictness) {
  const Hold hold(*this);
  return GScope::UnsetVar(name, force, strictness);
}

refptr<GVarNode> GTSScope::FirstVar() {
  const Hold hold(*this);
  return NodeCopy(GScope::FirstVar());
}

refptr<GVarNode> GTSScope::NextVar() {
  const Hold hold(*this);
  return NodeCopy(GScope::NextVar());
}

bool GTSScope::CompareAndStore(const GStr& name, const refptr<ZenItem>& given, bool store) {
  // One hold spans the lookup and the store, so no other thread can set the variable between them.
  const Hold hold(*this);
  // The stored handle itself: a differing variable takes the new payload.
  return StoreIfDiffering(GScope::GetVar(name, -1), name, given, store);
}

void GTSScope::WriteVars(std::ostream& stream) {
  const Hold hold(*this);
  // Cleared under the mutex: a set on another thread waits until the record is written and then
  // raises the flag again, so that change is not lost.
  changed_ = false;
  const ZenHash* vars = Vars();
  // The count precedes the entries, so the table is walked twice. Both walks must skip the same
  // names: with private underscores, a, _b and c give a count of 2 and two entries.
  int64_t count = 0;
  if (vars) {
    ZenHash::Walker walk(*vars);
    while (const GVarNode* node = walk.Next()) count += IsPrivate(node->GetName()) ? 0 : 1;
  }
  WriteDecimal(stream, count);
  WriteMarker(stream, '{');
  if (vars) {
    const ZenItem undef;
    ZenHash::Walker walk(*vars);
    while (const GVarNode* node = walk.Next()) {
      if (IsPrivate(node->GetName())) continue;
      WriteTextField(stream, node->GetName().view());
      // A node without an item is written as an undefined value, which keeps one value behind each
      // counted name.
      ZenItem::Serialize(stream, node->GetItem() ? *node->GetItem() : undef);
    }
  }
  WriteMarker(stream, '}');
}

bool GTSScope::ReadVars(std::istream& stream) {
  const Hold hold(*this);
  changed_ = false;
  // Installing an empty table first drops the old variables and gives the loop below a table to
  // fill.
  ReplaceVars(std::make_unique<ZenHash>());
  // White space inside the record is data, so formatted reads must not skip it.
  stream.unsetf(std::ios::skipws);
  const int32_t count = ReadDecimal32(stream);
  if (!stream || count < 0 || ReadMarker(stream) != '{') return false;
  for (int32_t i = 0; i < count; ++i) {
    GStr name;
    ReadTextField(stream, name);
    if (!stream) return false;
    refptr<ZenItem> value = new ZenItem;
    try {
      ZenItem::Deserialize(stream, *value);
    } catch (GFatalExc* error) {
      GExcHolder drop(error);
      error->Handled();
      return false;
    }
    if (!stream) return false;
    // Entries go straight into the table instead of through SetVar, so loading leaves the changed
    // flag clear.
    Vars()->Set(new GVarNode(name, value.get()));
  }
  return ReadMarker(stream) == '}';
}

void GTSScope::Display(GRequestLink& request, bool full_page) {
  const Hold hold(*this);
  const char* name = GetName().c_str();
  if (full_page) {
    request.SetResponseHeader("Content-Type", "text/html");
    request.HttpOK("200 OK", GStr(), false);
    request.WriteText(GStr::Printf("<html><head><title>Sysinfo: %s scope</title></head>\n<body bgcolor=\"#ffffff\">"
                                   "<h1><a href=\"%s/sysinfo\">Sysinfo</a>: %s scope</h1>\n",
                                   name, request.GetScriptName().c_str(), name));
  }
  GScopeStack* stack = dynamic_cast<GScopeStack*>(&request);
  {
    const GScopePusher push(stack, this);
    request.WriteText(InterpolateString(stack, "${scope2list(" + QuotedLiteral(GetName()) + ").list2html()}"));
  }
  if (full_page) request.WriteText("<hr></body></html>\n");
}
