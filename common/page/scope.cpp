// Variable scopes with member paths, the scope stack and its guard.
#include "common/page/scope.h"

#include <exception>
#include <string_view>
#include <utility>

#include "common/base/enginelink.h"
#include "common/base/errmsg.h"
#include "common/base/errorlog.h"
#include "common/base/gassert.h"
#include "common/base/exceptions.h"
#include "common/base/msgformat.h"
#include "common/base/strutil.h"
#include "common/base/threadstate.h"
#include "common/base/tracer.h"
#include "common/base/zenobj.h"
#include "common/cache/cachehost.h"
#include "common/page/pagepart.h"
#include "common/page/sqlscope.h"
#include "common/page/varpath.h"

namespace {

// Keeps page variables in one hash table per scope and resolves names such as "local::a.b" to
// them. GScopeStack splits a name into scope and variable, picks the scope from the top of the
// stack downward, and hands the variable part to that scope, which passes it to its alias or walks
// the path itself. Reads stop at the first missing element, while writes create it and unshare
// each container before changing it. A checksum of the scope's header is saved whenever the header
// is set and verified on push, pop and lookup. Scopes leave the stack in reverse order of pushing,
// which GScopePusher ties to its own lifetime.
[[noreturn]] void Raise(GErrMsg* message) { throw new GFuncExc(message); }

// The element of a list or hash value that the component names, or null.
refptr<ZenItem> FindMember(const ZenItem& item, const VarPath::Component& component) {
  const ZenItemData* data = item.GetData();
  if (!data) return nullptr;
  if (const ZenList* list = data->GetList()) {
    // Only a list is addressed by position; a hash takes the component's text as the key, whatever
    // it looks like.
    if (component.is_position) return list->GetAt(component.position);
    const int index = list->FindName(component.text);
    return index < 0 ? nullptr : list->At(index);
  }
  if (const ZenHash* hash = data->GetHash()) {
    refptr<GVarNode> node = hash->FindNode(component.text.view());
    return node ? node->GetItem() : nullptr;
  }
  return nullptr;
}

// Whether a name is a variable's own name as the table keys it: no path,
// no escape, nothing that lower-casing changes (ASCII only).
bool IsPlainKey(std::string_view name) {
  // A false answer costs only time, because callers then go through VarPath. "count" is plain,
  // "Count" and "a.b" are not, and an empty name counts as plain.
  for (const char c : name) {
    if (c == '.' || c == '\\' || (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The value a name reaches in a scope's table, or null.
refptr<ZenItem> FindPath(const ZenHash& vars, const GStr& name) {
  if (IsPlainKey(name.view())) {
    const GVarNode* node = vars.Lookup(name.view());
    return node ? node->GetItem() : nullptr;
  }
  // For "a.b.c" the head "a" is looked up in the table, then "b" and "c" are each taken from the
  // element before; the first one missing ends the walk with null.
  VarPath path(name);
  refptr<GVarNode> node = vars.FindNode(path.Head().view());
  refptr<ZenItem> current = node ? node->GetItem() : nullptr;
  while (current && !path.AtEnd()) current = FindMember(*current, path.Next());
  return current;
}

// Walks a path for storing, creating what is missing on the way.
class PathWriter {
 public:
  PathWriter(const GStr& scope_name, const GStr& reference) : scope_name_(scope_name), reference_(reference) {}

  // The element of item (unshared first) that the component names, created
  // when missing; an item that is neither list nor hash becomes a list that
  // holds its old value first.
  ZenItem* Member(ZenItem& item, const VarPath::Component& component) const {
    // The payload may be shared with other variables; without this step an element added here
    // would show up in them as well.
    item.Unshare();
    ZenItemData* data = item.GetData();
    if (!data || (data->Type() != ZEN_LIST && data->Type() != ZEN_HASH)) {
      // The reference keeps the old payload alive while SetData replaces it. If x holds 5, storing
      // to "x.b" turns x into a list with 5 as its first element and then adds b as the second; an
      // undefined x starts as an empty list.
      refptr<ZenItemData> old = data;
      item.SetData(ZenItemData::NewList());
      data = item.GetData();
      if (old && old->Type() != ZEN_UNDEF) data->ListAdd(ZenItem(old.get()), GStr(), true);
    }
    if (ZenHash* hash = data->GetHash()) {
      refptr<GVarNode> node = hash->FindNode(component.text.view());
      if (!node) {
        node = new GVarNode(component.text, new ZenItem(component.text, new ZenItemData));
        hash->Set(node);
      }
      return node->GetItem();
    }
    ZenList* list = data->GetList();
    int index = component.is_position ? component.position : list->FindName(component.text);
    // A position equal to the count is allowed and appends. With three elements, 0 to 2 reach
    // existing ones, 3 adds a fourth, and 4 or a negative position raises S053. A name that is not
    // found also gives -1, but it skips this test and is appended under that name.
    if (component.is_position && (index < 0 || index > list->Count())) ThrowOutOfRange(item, index, list->Count());
    if (index < 0 || index == list->Count()) {
      list->Add(ZenItem(new ZenItemData), component.is_position ? GStr() : component.text);
      index = list->Count() - 1;
    }
    return list->At(index).get();
  }

 private:
  [[noreturn]] void ThrowOutOfRange(const ZenItem& list, int index, int count) const {
    refptr<GErrMsg> message = new GErrMsg('S', 53);
    message->SetParamInt("idx", index);
    message->SetParam("array", list.GetName());
    message->SetParamInt("length", count);
    message->SetParam("varref", GStr::Printf("%s::%s", scope_name_.c_str(), reference_.c_str()));
    Raise(message.get());
  }

  // Both refer to strings of the caller and serve only the error text, so the writer must not
  // outlive the SetVar call that made it.
  const GStr& scope_name_;
  const GStr& reference_;
};

// Runs a scope operation on the variable; a standard-library exception it
// throws is logged with what was done ("accessing", "setting", "deleting")
// and the thread's script position, and thrown on.
template <class F>
auto LoggingStdExceptions(const char* doing, const GStr& var, F&& operation) {
  // The engine's own errors are thrown as pointers and so pass this handler without being logged
  // here. The bare throw at the end keeps the exception's original type for the callers.
  try {
    return operation();
  } catch (const std::exception& e) {
    GThreadState* thread = GThreadState::Current(false);
    LogError(GStr::Printf("Caught std::exception '%s':\n\t%s\n\twhen %s variable '%s'\n\tat %s",
                          StdExceptionClassName(e).c_str(), e.what(), doing, var.c_str(),
                          thread ? thread->GetCallStack(false).c_str() : ""));
    throw;
  }
}

}  // namespace

GScope::GScope(const GStr& name, const GStr& alias, bool strict, bool read_only) : header_{} {
  header_.strict = strict ? 1 : 0;
  header_.read_only = read_only ? 1 : 0;
  header_.name = name;
  if (!alias.IsEmpty()) {
    // The alias is searched once, on the current thread's stack, at construction. Without a stack
    // or a match the scope simply has no alias and uses its own table.
    if (GScopeStack* stack = GScopeStack::Current()) header_.alias = stack->FindScope(alias);
  }
  if (header_.name.IsEmpty() && header_.alias) header_.name = header_.alias->GetName();
  header_.name.MakeLower();
  // Must follow the last change to the header, or the next CheckSanity would find a difference.
  SaveSanityCopy();
}

GScope::~GScope() = default;

refptr<GScope> GScope::MakeCopy(const GScope& source, bool strict) {
  // The copy is always writable and has no alias, even when the source is read-only or an alias.
  // Only the source's own table is copied.
  refptr<GScope> copy = new GScope(source.GetName(), GStr(), strict, false);
  if (source.vars_) copy->vars_ = std::make_unique<ZenHash>(*source.vars_);
  return copy;
}

refptr<GScope> GScope::MakeAlias(GScope* target, bool strict, bool read_only) {
  GTraceScope trace(ThreadTracer(), "GScope::GScope", "aliased_to='%s'",
                    target && !target->GetName().IsEmpty() ? target->GetName().c_str() : "(null)");
  refptr<GScope> alias = new GScope(GStr(), GStr(), strict, read_only);
  // The scope is built without a name; this call gives it the target's name and saves the sanity
  // copy again to match.
  alias->SetAlias(target);
  return alias;
}

void GScope::SetAlias(GScope* target) {
  header_.alias = target;
  header_.name = target ? target->GetName() : GStr();
  SaveSanityCopy();
}

// Each flag flips a byte of its own: with neither set the name's hash is XORed with 0x0F0F, with
// read-only alone 0xF00F, with strict alone 0x0FF0, with both 0xF0F0. The alias does not enter the
// checksum.
uint16_t GScope::Checksum() const {
  return TextHash(header_.name) ^ (header_.read_only ? 0xF000 : 0x0F00) ^ (header_.strict ? 0x00F0 : 0x000F);
}

void GScope::SaveSanityCopy() { sanity_.Save(&header_, Checksum()); }

void GScope::CheckSanity() const {
  sanity_.Verify("GScope::CheckSanity has FAILED!!!", "GScope object", this, nullptr, &header_, Checksum());
}

void GScope::CheckOnEntry() const {
  const uint64_t run = PartCheckRun::Current();
  // Within one check run a scope is verified only on its first use. Run 0 never matches and is
  // never stored, so outside a run each entry verifies again. The mark is set after CheckSanity,
  // so a scope that fails is not marked as checked.
  if (run != 0 && checked_run_.load(std::memory_order_relaxed) == run) return;
  CheckSanity();
  if (run != 0) checked_run_.store(run, std::memory_order_relaxed);
}

void GScope::ThrowNoSuchVariable(const GStr& name) const {
  refptr<GErrMsg> message = new GErrMsg('S', 41);
  message->SetParam("scope", header_.name);
  message->SetParam("var", name);
  Raise(message.get());
}

void GScope::ThrowReadOnly() const {
  refptr<GErrMsg> message = new GErrMsg('S', 46);
  message->SetParam("scope", header_.name);
  Raise(message.get());
}

bool GScope::SetVar(const GStr& name, ZenItem* value, bool force) {
  // Comes before the alias is followed, so a read-only alias refuses a store even when its target
  // is writable. The target then applies its own flag with the same force.
  if (header_.read_only && !force) ThrowReadOnly();
  if (header_.alias) return header_.alias->SetVar(name, value, force);
  if (!vars_) vars_ = std::make_unique<ZenHash>();
  // Holding the value's payload makes every container on the path that is
  // that very payload count as shared, so it is copied before it changes
  // and a value never comes to contain itself.
  const refptr<ZenItemData> payload = value ? value->GetData() : nullptr;
  if (IsPlainKey(name.view())) {
    // A variable's own name that is set already: its handle takes the
    // payload, and keeps its name (the same text).
    if (GVarNode* node = vars_->Lookup(name.view())) {
      ZenItem* current = node->GetItem();
      current->SetData(payload.get());
      if (current->GetName().view() != name.view()) current->SetName(name);
      return true;
    }
  }
  VarPath path(name);
  refptr<GVarNode> node = vars_->FindNode(path.Head().view());
  if (!node) {
    node = new GVarNode(path.Head(), new ZenItem(path.Head(), new ZenItemData));
    vars_->Set(node);
  }
  const PathWriter writer(header_.name, name);
  ZenItem* current = node->GetItem();
  GStr last = path.Head();
  while (!path.AtEnd()) {
    // Must be tested before Next consumes a component, because the object gets the whole remaining
    // path: storing to "obj.x.y" asks obj to set "x.y". The object's refusal raises S004 instead
    // of falling back to creating elements.
    if (ZenObj* object = current->GetData() ? current->GetData()->GetObject() : nullptr) {
      if (object->SetPropertyValue(path.Rest(), value ? *value : ZenItem())) return true;
      refptr<GErrMsg> message = new GErrMsg('S', 4);
      message->SetParam("errmsg", "Unable to set property value");
      Raise(message.get());
    }
    const VarPath::Component component = path.Next();
    current = writer.Member(*current, component);
    // A position is not a name, so an element reached by one keeps the name it has; otherwise the
    // component's text becomes the item's name after the store.
    last = component.is_position ? current->GetName() : component.text;
  }
  current->SetData(payload.get());
  current->SetName(last);
  return true;
}

refptr<ZenItem> GScope::GetVar(const GStr& name, int strictness) const {
  refptr<ZenItem> found;
  if (header_.alias) {
    // The target is asked leniently, so that a missing variable is judged by this scope's
    // strictness and reported under this scope's name.
    found = header_.alias->GetVar(name, -1);
  } else if (vars_) {
    found = FindPath(*vars_, name);
  }
  if (!found && MissingIsError(strictness)) ThrowNoSuchVariable(name);
  return found;
}

ZenItem* GScope::PeekVar(const GStr& key, uint32_t hash, refptr<ZenItem>& keep) const {
  // Expects a key without a path, in the form the table uses, together with its KeyHash. For a
  // variable in the scope's own table keep stays untouched, which tells the caller that the table
  // owns the item.
  if (header_.alias) return header_.alias->PeekVar(key, hash, keep);
  const GVarNode* node = vars_ ? vars_->Lookup(key.view(), hash) : nullptr;
  return node ? node->GetItem() : nullptr;
}

bool GScope::UnsetVar(const GStr& name, bool force, int strictness) {
  if (header_.read_only && !force) ThrowReadOnly();
  bool removed = false;
  if (header_.alias) {
    // Asked leniently for the same reason as in GetVar: the error, if one is due, is raised at the
    // end by the scope the caller addressed.
    removed = header_.alias->UnsetVar(name, force, -1);
  } else if (vars_) {
    VarPath path(name);
    if (!path.HasPath()) {
      removed = vars_->Remove(path.Head().view());
    } else if (refptr<GVarNode> node = vars_->FindNode(path.Head().view())) {
      refptr<ZenItem> current = node->GetItem();
      // The component always names the next step, not the current item. For "a.b.c" it starts as
      // "b", the loop moves current to that element and the component to "c", and "c" is then
      // removed from current. Nothing missing is created on the way.
      VarPath::Component component = path.Next();
      for (; current && !path.AtEnd(); component = path.Next()) {
        // Each container on the path is unshared before going deeper, so that the removal does not
        // reach other variables that share the payload.
        current->Unshare();
        current = FindMember(*current, component);
      }
      if (current) {
        current->Unshare();
        ZenItemData* data = current->GetData();
        if (data && component.is_position && data->GetList()) {
          removed = data->RemoveAt(component.position);
        } else if (data) {
          removed = data->Remove(component.text);
        }
      }
    }
  }
  if (!removed && MissingIsError(strictness)) ThrowNoSuchVariable(name);
  return removed;
}

refptr<GVarNode> GScope::FindVarNode(const GStr& name) const {
  // The name is not split into a path, so only a variable of the table itself can be found, not a
  // member of one.
  if (header_.alias) return header_.alias->FindVarNode(name);
  return vars_ ? vars_->FindNode(name.view()) : nullptr;
}

bool GScope::TestAndSetVar(const GStr& name, ZenItem* value, bool store) {
  GScope* holder = this;
  while (holder->GetAlias()) holder = holder->GetAlias();
  // A null value is compared and stored as an undefined item, so the code behind needs no test for
  // null.
  const refptr<ZenItem> given = value ? refptr<ZenItem>(value) : refptr<ZenItem>(new ZenItem);
  return holder->CompareAndStore(name, given, store);
}

bool GScope::StoreIfDiffering(const refptr<ZenItem>& found, const GStr& name, const refptr<ZenItem>& given,
                              bool store) {
  // The result tells whether the variable is missing or differs, regardless of store. With store
  // false it is therefore a pure test, and equal values leave the item untouched.
  if (found && found->Equals(*given)) return false;
  if (store) {
    if (found) {
      found->ShareData(*given);
    } else {
      // Forced, so the read-only flag does not stop the store.
      SetVar(name, given.get(), true);
    }
  }
  return true;
}

// The position of the walk lives in the table and not with the caller. A second FirstVar starts it
// over, also when it comes through another alias of the same scope, so walks of one table must not
// overlap.
refptr<GVarNode> GScope::FirstVar() {
  if (header_.alias) return header_.alias->FirstVar();
  return vars_ ? vars_->First() : nullptr;
}

refptr<GVarNode> GScope::NextVar() {
  if (header_.alias) return header_.alias->NextVar();
  return vars_ ? vars_->Next() : nullptr;
}

GScopeStack* GScopeStack::Current() {
  GThreadState* thread = GThreadState::Current(false);
  GRequestLink* request = thread ? thread->GetRequestLink() : nullptr;
  if (!request) return nullptr;
  // Every variable of a page asks.
  return CastOncePerObject<GScopeStack>(request);
}

void GScopeStack::PushScope(GScope* scope) {
  // The flag is set before the error is raised, so this limit stops one push, whose scope is not
  // stored. Later pushes pass and can go on up to the hard limit, which leaves room for whatever
  // handles the error.
  if (count_ >= kScopeWarnLimit && !scope_overflow_) {
    scope_overflow_ = true;
    refptr<GErrMsg> message = new GErrMsg('W', 7);
    message->SetParamInt("limit", static_cast<int>(kScopeWarnLimit));
    Raise(message.get());
  }
  if (count_ >= kScopeSlots) {
    // Ending the process would end every section of the service: the
    // request ends instead, with an error that no page handler is offered.
    LogError("GHttpRequest::PushScope has exceeded secondary safety limit! Aborting application!");
    if (GEngineLink* engine = GEngineLink::Get()) {
      engine->MarkUnhealthy("The scope stack of a request exceeded its secondary safety limit");
    }
    OnScopeOverflow();
    refptr<GErrMsg> message = new GErrMsg('W', 7);
    message->SetParamInt("limit", static_cast<int>(kScopeSlots));
    auto* error = new GExc(message.get(), true);
    error->FirstReport();
    throw error;
  }
  // Verified before it takes a slot, so a scope that fails is not left on the stack.
  scope->CheckSanity();
  scopes_[count_++] = scope;
}

void GScopeStack::PopScope() {
  if (count_ == 0) ThrowAssertFailure("_scopeptr!=0", "httpreq", __LINE__);
  // The scope is off the stack before it is verified, so a failing check does not leave it there
  // to be popped again.
  refptr<GScope> top = std::move(scopes_[--count_]);
  top->CheckSanity();
  // Gives up the stack's reference before the hook below runs.
  top = nullptr;
  OnScopePopped();
}

GScope* GScopeStack::FindScope(const GStr& name, const GScope* below) const {
  return FindChecked(name.view(), below, &GScope::CheckSanity);
}

GScope* GScopeStack::FindChecked(std::string_view text, const GScope* below, void (GScope::*check)() const) const {
  size_t next = count_;
  // The search starts under the given scope; if that scope is not on the stack, nothing is found.
  if (below) {
    while (next > 0 && scopes_[next - 1].get() != below) --next;
    if (next == 0) return nullptr;
    --next;
  }
  size_t dots = 0;
  while (dots < text.size() && text[dots] == '.') ++dots;
  const std::string_view rest = text.substr(dots);
  // Keeps the subtraction in the loop from going below zero. With three scopes, "." gives the top
  // one and ".." the second, "..x" looks for x from the second downward, and four dots find
  // nothing.
  if (dots > next) return nullptr;
  for (size_t i = next - (dots > 0 ? dots - 1 : 0); i > 0; --i) {
    // Each scope passed on the way down is verified before its name is read, not only the one that
    // matches.
    GScope* scope = scopes_[i - 1].get();
    (scope->*check)();
    if (dots > 0 && rest.empty()) return scope;
    if (scope->GetName().view() == rest) return scope;
  }
  return nullptr;
}

GSQLScope* GScopeStack::FindSQLScope() const {
  // Goes from the top down, so the innermost SQL scope wins; the scopes skipped on the way are not
  // verified.
  for (size_t i = count_; i > 0; --i) {
    if (auto* sql = dynamic_cast<GSQLScope*>(scopes_[i - 1].get())) {
      sql->CheckSanity();
      return sql;
    }
  }
  return nullptr;
}

void GScopeStack::ReplaceScopeAt(size_t index, GScope* scope) {
  // The index is not tested here, so it must belong to an occupied slot. The new scope is verified
  // first, and on failure the old one stays in place.
  scope->CheckSanity();
  scopes_[index] = scope;
}

GScopeStack::Address GScopeStack::Split(const GStr& name) {
  Address address;
  address.name = name;
  address.name.MakeLower();
  const std::string_view text = address.name.view();
  // Whichever mark comes first decides. "Local::A.b" gives the scope "local" and the variable
  // "a.b"; in "a.b::c" the dot comes first, so the whole text is a variable of the top scope;
  // "a:b" is malformed.
  const size_t mark = text.find_first_of(".:");
  if (mark != std::string_view::npos && text[mark] == ':') {
    if (text.substr(mark, 2) != "::") {
      address.malformed = true;
      return address;
    }
    address.scoped = true;
    address.scope_name = address.name.Left(mark);
    // An empty scope name, as in "::x", is searched as ".", which FindChecked answers with the top
    // scope.
    address.find = address.scope_name.IsEmpty() ? GStr(".") : address.scope_name;
    address.var = address.name.Mid(mark + 2);
  } else {
    address.var = address.name;
  }
  const std::string_view var = address.var.view();
  // Worked out once here, together with the hash, so that an address that is kept can serve many
  // lookups without parsing the name again.
  address.plain = var.find_first_of(".\\") == std::string_view::npos;
  address.hash = ZenHash::KeyHash(var);
  return address;
}

GScope* GScopeStack::ScopeOf(const Address& address) const {
  if (address.scoped) return FindChecked(address.find.view(), nullptr, &GScope::CheckOnEntry);
  // The top scope is handed out unverified; Route, FindAddressed and PeekLookedUp call
  // CheckOnEntry before they use it.
  return count_ > 0 ? scopes_[count_ - 1].get() : nullptr;
}

bool GScopeStack::HasScope(const GStr& name) const {
  const Address address = Split(name);
  return !address.malformed && ScopeOf(address);
}

// Never returns null: a malformed name raises S025 and an unknown scope S026, both before any
// variable is touched.
GScope* GScopeStack::Route(const Address& address) const {
  if (address.malformed) {
    refptr<GErrMsg> message = new GErrMsg('S', 25);
    message->SetParam("var", address.name);
    Raise(message.get());
  }
  GScope* scope = ScopeOf(address);
  if (!scope) {
    refptr<GErrMsg> message = new GErrMsg('S', 26);
    message->SetParam("var", address.name);
    message->SetParam("scopename", address.scope_name);
    Raise(message.get());
  }
  scope->CheckOnEntry();
  return scope;
}

refptr<ZenItem> GScopeStack::Fetch(GScope* scope, const GStr& var) {
  return LoggingStdExceptions("accessing", var, [&] { return scope->GetVar(var, -1); });
}

refptr<ZenItem> GScopeStack::GetVariable(const GStr& name, int strictness) const {
  return GetAddressed(Split(name), strictness);
}

refptr<ZenItem> GScopeStack::GetAddressed(const Address& address, int strictness) const {
  GScope* scope = Route(address);
  refptr<ZenItem> found = Fetch(scope, address.var);
  if (found || strictness < 0) return found;
  // Unless the lookup is lenient, a scope that is not strict still applies
  // its own rule: the computed scopes (request::, global::) know every name
  // they hold and refuse any other, naming themselves.
  if (!scope->IsStrict()) {
    found = LoggingStdExceptions("accessing", address.var, [&] { return scope->GetVar(address.var, 0); });
  }
  // With strictness 0 a missing variable is an error only in a strict scope; above 0 it is an
  // error in any scope.
  if (!found && (strictness > 0 || scope->IsStrict())) ThrowUnknownVariable(address.var);
  return found;
}

refptr<ZenItem> GScopeStack::FindAddressed(const Address& address) const {
  // A malformed name or an unknown scope is answered with null here, where Route would raise an
  // error.
  if (address.malformed) return nullptr;
  GScope* scope = ScopeOf(address);
  if (!scope) return nullptr;
  scope->CheckOnEntry();
  return Fetch(scope, address.var);
}

uint64_t GScopeStack::NewMemoId() {
  static std::atomic<uint64_t> last{0};
  // The first id is 1, which leaves 0 free to mean that an address is not remembered, as
  // PeekLookedUp tests.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

ZenItem* GScopeStack::PeekLookedUp(const Address& address, refptr<ZenItem>& keep, GLoopLookups* lookups) const {
  if (!address.plain) {
    // A name with a path or an escape needs the full walk, and its result is not remembered.
    keep = FindAddressed(address);
    return keep.get();
  }
  if (address.malformed) return nullptr;
  GScope* scope = ScopeOf(address);
  if (!scope) return nullptr;
  scope->CheckOnEntry();
  ZenItem* found = LoggingStdExceptions("accessing", address.var,
                                        [&] { return scope->PeekVar(address.var, address.hash, keep); });
  // Only an item of the scope's own table, found without a reference, is
  // remembered (the scopes that compute or share their values take one).
  const bool remembered = address.memo_id != 0 && !address.scoped;
  const ZenHash* table = remembered && found && !keep ? scope->PlainTable() : nullptr;
  if (table) {
    // The slot follows from the id, so a newer entry replaces an older one with the same
    // remainder. The table's version and the check run are stored with the item because the bare
    // pointer holds only while they are unchanged.
    PeekMemos()[address.memo_id % kPeekMemos] =
        PeekMemo{address.memo_id, PartCheckRun::Current(), scope, table, table->Version(), found};
    if (lookups) lookups->Remember(address.memo_id, *scope, *table, found);
  }
  return found;
}

void GLoopLookups::Renew(const GScope* scope, const ZenHash* table, uint64_t version, uint64_t run) {
  // The entries belong to the previous scope, table version and run, so they must go before the
  // new ones are set.
  Forget();
  scope_ = scope;
  table_ = table;
  version_ = version;
  run_ = run;
}

void GLoopLookups::Remember(uint64_t memo_id, const GScope& scope, const ZenHash& table, ZenItem* item) {
  // Only under what the last check saw: what the table holds now would not
  // be known to stay otherwise.
  if (&scope != scope_ || &table != table_ || table.Version() != version_ || PartCheckRun::Current() != run_) return;
  // Ids with the same remainder push each other out; the id stored in the entry tells whose item
  // it is.
  entries_[memo_id % kEntries] = Entry{memo_id, item};
}

bool GScopeStack::SetVariable(const GStr& name, ZenItem* value, bool force) {
  return SetAddressed(Split(name), value, force);
}

bool GScopeStack::SetAddressed(const Address& address, ZenItem* value, bool force) {
  GScope* scope = Route(address);
  return LoggingStdExceptions("setting", address.var, [&] { return scope->SetVar(address.var, value, force); });
}

bool GScopeStack::DeleteVariable(const GStr& name, bool force, int strictness) {
  const Address address = Split(name);
  GScope* scope = Route(address);
  // Strictness goes straight to the scope, so a missing variable is reported by UnsetVar itself
  // and needs no second lookup as in GetAddressed.
  return LoggingStdExceptions("deleting", address.var,
                              [&] { return scope->UnsetVar(address.var, force, strictness); });
}

// With a null request or scope the guard does nothing. If PushScope throws, the guard was never
// fully made, so its destructor does not run and nothing is popped.
GScopePusher::GScopePusher(GScopeStack* request, GScope* scope) : request_(request), pushed_(request && scope) {
  if (pushed_) request_->PushScope(scope);
}

GScopePusher::~GScopePusher() {
  if (!pushed_) return;
  try {
    // Removes whatever scope is on top, so guards must end in the reverse order of their making.
    request_->PopScope();
  } catch (GFatalExc* error) {
    // A scope that fails its self-check has failed the engine already; a
    // guard's end cannot throw.
    GExcHolder drop(error);
    // Called while the holder still owns the error, which is let go at the end of this block.
    error->Handled();
  }
}
