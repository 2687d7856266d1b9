// The loop scopes: counter, "iter", conditions, and the list and hash walks.
#include "common/page/iterscope.h"

#include <cmath>

#include "common/base/errmsg.h"
#include "common/base/errorlog.h"
#include "common/base/exceptions.h"
#include "common/base/zenhash.h"
#include "common/page/pagethread.h"
#include "common/page/ztags.h"

namespace {

// The loop variable's name and its table hash, made once: each pass looks
// it up.
const GStr& IterVariable() {
  static const GStr name = "iter";
  return name;
}
uint32_t IterHash() {
  static const uint32_t hash = ZenHash::KeyHash(IterVariable().view());
  return hash;
}
constexpr char kInitCondMessage[] = "Expression error in initcond attribute.\n\tExpression must evaluate to a boolean!";
constexpr char kIterCondMessage[] = "Expression error in itercond attribute.\n\tExpression must evaluate to a boolean!";
constexpr char kItemNotListWarning[] =
    "Warning: array-items in zrepeat are not arrays!\n\tYou should use the 'valuevar' attribute to assign items to a "
    "named variable.";

// Stores value under name through the request the thread serves (a scoped
// name reaches its scope), or in fallback without one.
void SetThroughRequest(GScope& fallback, const GStr& name, ZenItem* value) {
  if (GScopeStack* stack = GScopeStack::Current()) {
    stack->SetVariable(name, value);
  } else {
    fallback.SetVar(name, value, true);
  }
}

}  // namespace

ZenItem* GIterScope::PeekIter(refptr<ZenItem>& keep) {
  const ZenHash* table = PlainTable();
  // The remembered pointer may be used only while both the table and its version are unchanged;
  // otherwise the item may have left the table.
  if (table && table == iter_table_ && table->Version() == iter_version_) return iter_item_;
  ZenItem* iter = PeekVar(IterVariable(), IterHash(), keep);
  // An item that came with a reference in keep is not remembered, since that reference belongs to
  // the caller and ends with it.
  if (iter && !keep && table) {
    iter_table_ = table;
    iter_version_ = table->Version();
    iter_item_ = iter;
  }
  return iter;
}

bool GIterScope::First() {
  counter_ = 1;
  refptr<ZenItem> keep;
  ZenItem* iter = PeekIter(keep);
  // A number already there is kept: if "iter" holds 5, the loop starts at 5 and Next makes it 6,
  // while counter_ goes from 1 to 2.
  if (!iter || iter->Type() != ZEN_NUMBER) StoreIter(iter, 1);
  // The condition is evaluated last so that it can read the "iter" just set.
  return initcond_.IsEmpty() || Holds(initcond_, kInitCondMessage);
}

bool GIterScope::Next() {
  ++counter_;
  if (!AdvanceIterInPlace()) {
    refptr<ZenItem> keep;
    ZenItem* iter = PeekIter(keep);
    // A value of 2.7 is cut to 2 and becomes 3. If the body replaced "iter" with something other
    // than a number, it resumes from counter_, which has already grown.
    StoreIter(iter, iter && iter->Type() == ZEN_NUMBER ? std::trunc(iter->AsDouble()) + 1 : counter_);
  }
  return itercond_.IsEmpty() || Holds(itercond_, kIterCondMessage);
}

void GIterScope::StoreIter(ZenItem* stored, double value) {
  // The stored value's payload, when no other value shares it, takes the
  // number in place: a pass allocates nothing for its loop variable.
  ZenItemData* data = stored && !GetAlias() ? stored->GetData() : nullptr;
  // With more than one reference, writing in place would also change the other values that share
  // the payload, so SetVar stores a new number instead.
  if (data && data->RefCount() == 1) {
    if (!data->ReplaceNumber(value, 0)) data->SetNumber(value, 0);
    return;
  }
  SetVar(IterVariable(), ZenItem::Number(value, 0).get(), true);
}

bool GIterScope::Holds(const GStr& condition, const char* message) const {
  refptr<GErrMsg> error;
  const refptr<ZenItem> result = EvaluateOnThread(condition.c_str(), error);
  if (error) throw new GFatalExc(error.get(), true);
  if (result && result->Type() == ZEN_BOOL) return result->AsBool();
  GPageThreadLink* thread = GPageThreadLink::Current(false);
  const GPagePart* part = thread ? thread->GetCurrentPart() : nullptr;
  const ZTag* tag = part ? part->AsTag() : nullptr;
  // Without a running tag there is nothing to report the error on, so the condition counts as
  // false and the loop ends.
  if (!tag) return false;
  // This call must not return, as no result follows it.
  tag->ThrowSyntaxError(message);
}

void GArrayIterScope::SetValue(const ZenItem& list, const GStr& keyvar, const GStr& valuevar) {
  list_ = list.Copy();
  keyvar_ = keyvar;
  valuevar_ = valuevar;
  index_ = 0;
}

bool GArrayIterScope::First() {
  // The base call comes first, so "iter" is set and the start condition evaluated even when the
  // value is no list. Clearing current_ makes a later Next return false.
  if (!GIterScope::First() || !list_ || list_->Type() != ZEN_LIST) {
    current_ = nullptr;
    return false;
  }
  index_ = 0;
  return TakeNext();
}

bool GArrayIterScope::Next() {
  // The iteration condition runs before DropVars, so it still sees the variables of the item just
  // finished.
  if (!GIterScope::Next() || !current_) return false;
  // Has to precede TakeNext, which replaces the current_ whose members name the variables to
  // remove.
  DropVars();
  return TakeNext();
}

bool GArrayIterScope::TakeNext() {
  const ZenList* list = list_->GetData()->GetList();
  // index_ is the position of the next item. With two items, First leaves it at 1 and the first
  // Next at 2; the Next after that finds 2 < 2 false and clears current_. A null item ends the
  // walk too.
  current_ = index_ < list->Count() ? list->At(index_) : nullptr;
  if (!current_) return false;
  ++index_;
  AssignVars();
  return true;
}

void GArrayIterScope::DropVars() {
  if (!valuevar_.IsEmpty()) {
    UnsetVar(valuevar_, true, -1);
    return;
  }
  const ZenList* members = current_->GetData() ? current_->GetData()->GetList() : nullptr;
  if (!members) return;
  // Keeps members from leaking into the next pass: if one item has a and b and the next only a, b
  // is gone. keyvar_ is not removed, because AssignVars overwrites it for each item.
  for (int i = 0; i < members->Count(); ++i) UnsetVar(members->At(i)->GetName(), true, -1);
}

void GArrayIterScope::AssignVars() {
  if (!keyvar_.IsEmpty()) SetThroughRequest(*this, keyvar_, ZenItem::String(current_->GetName()).get());
  if (!valuevar_.IsEmpty()) {
    SetThroughRequest(*this, valuevar_, current_.get());
    return;
  }
  const ZenList* members = current_->GetData() ? current_->GetData()->GetList() : nullptr;
  // Such an item is only warned about: TakeNext still returns true, so the pass runs without
  // member variables.
  if (!members) {
    LogError(kItemNotListWarning);
    return;
  }
  for (int i = 0; i < members->Count(); ++i) SetVar(members->At(i)->GetName(), members->At(i).get(), true);
}

void GHashIterScope::SetValue(const ZenItem& hash, const GStr& keyvar, const GStr& valuevar) {
  hash_value_ = hash.Copy();
  keyvar_ = keyvar;
  valuevar_ = valuevar;
  // Stays null when the value has no hash, and First and Next then return false.
  hash_ = hash_value_->GetData() ? hash_value_->GetData()->GetHash() : nullptr;
}

bool GHashIterScope::First() {
  if (!GIterScope::First() || !hash_) return false;
  return Take(hash_->First());
}

bool GHashIterScope::Next() {
  if (!GIterScope::Next() || !hash_) return false;
  return Take(hash_->Next());
}

bool GHashIterScope::Take(refptr<GVarNode> entry) {
  // current_ holds its own reference, so the entry outlives a removal from the hash during the
  // pass.
  current_ = std::move(entry);
  if (!current_) return false;
  AssignVars();
  return true;
}

// Nothing is unset between entries, since the same one or two names are overwritten each time.
void GHashIterScope::AssignVars() {
  if (!keyvar_.IsEmpty()) SetThroughRequest(*this, keyvar_, ZenItem::String(current_->GetName()).get());
  if (!valuevar_.IsEmpty()) SetThroughRequest(*this, valuevar_, current_->GetItem());
}
