// The conditional tags zif, zelse, zonchange, zswitch, zcase and zlang.
#include "common/page/zcondtags.h"

#include "common/base/exceptions.h"
#include "common/base/zendata.h"
#include "common/page/pagerequest.h"
#include "common/page/pagethread.h"
#include "common/page/scope.h"
#include "common/page/zencompiled.h"

namespace {

// H008 unless tag lies directly in a tag named one of parents.
void RequireParent(const ZTag& tag, std::initializer_list<const char*> parents, const char* expected) {
  const GPagePart* parent = tag.GetParent();
  if (!parent) tag.ThrowError("Tag has no parent");
  for (const char* name : parents) {
    if (parent->GetTagName() == name) return;
  }
  tag.ThrowError(GStr::Printf("parent is of type '%s' when it should be %s", parent->GetTagName().c_str(), expected));
}

}  // namespace

// The copy constructor passes on only the ZTag part, so the clone starts with a null condition_
// and evaluates its condition by text until Prepare runs on it.
GPagePart* ZIf::Clone(GPagePart* parent, GPageTree* tree) const { return new ZIf(*this, parent, tree); }

// Tests the raw attribute text, not its value. ZOnChange overrides this because its condition row
// stays empty.
void ZIf::Validate() {
  if (GetAttributeText(kConditionRow).IsEmpty()) ThrowError("required attribute 'condition' missing");
}

void ZIf::Prepare() {
  ZTag::Prepare();
  // zonchange, a zif with rows of its own, has no condition text.
  if (GetRows().data() == kConditionTexts.data()) {
    condition_ = CompiledAttribute(kConditionRow);
  }
}

bool ZIf::Holds(GPageRequest& request) const {
  if (condition_) {
    ZenCompiledValue condition;
    const ZenCompiledOutcome outcome = condition_->Evaluate(request.Scopes(), condition);
    // A declined evaluation has no result, so the text evaluator takes over below. An error counts
    // as an outcome: HoldsBy deals with it and the condition is not evaluated a second time.
    if (outcome != ZenCompiledOutcome::kDeclined) return HoldsBy(outcome, condition);
  }
  return HoldsByText();
}

bool ZIf::HoldsBy(ZenCompiledOutcome outcome, const ZenCompiledValue& condition) const {
  // Only a boolean is answered here. An error or a value of another type, such as the number 1,
  // goes through AttributeValue with the original text, so it ends as it would without
  // compilation.
  if (outcome == ZenCompiledOutcome::kValue && condition.type == ZEN_BOOL) return condition.number != 0;
  return AttributeValue(GetAttributeText(kConditionRow), ZenCompiled::ValueItem(condition), condition.error.get(),
                        ZEN_BOOL)
      ->AsBool();
}

bool ZIf::HoldsByText() const { return EvalBoolAttribute(GetAttributeText(kConditionRow)); }

void ZIf::GenerateOutput(GPageRequest& request) { GenerateWith(request, Holds(request)); }

// Needs condition_, so a zonchange, whose Prepare compiles nothing, is never lean.
bool ZIf::IsLean() const {
  return condition_ && GetAttributeText(kIgnoreClientDisconnect).IsEmpty() && HasLeanText() && HasLeanChildren();
}

void ZIf::GenerateWith(GPageRequest& request, bool outcome) {
  // Restoring in a destructor covers the early return and exceptions. When a false zif lies inside
  // a true one, the flag is false during the inner tag and true again after it, so a later zelse
  // of the outer zif stays silent.
  struct RestoreCondition {
    GPageRequest& request;
    bool condition;
    ~RestoreCondition() { request.SetCondition(condition); }
  } restore{request, request.GetCondition()};
  // Must come before any child is generated, since ZElse::GenerateOutput reads this flag.
  request.SetCondition(outcome);
  if (outcome) {
    GPagePart::GenerateOutput(request);
    return;
  }
  const ThreadPositionGuard position(GPageThreadLink::Required());
  for (const auto& child : GetChildren()) {
    if (!request.CanContinue()) break;
    // On the false path the tag's own text and its other children are passed over. The loop does
    // not stop at the first zelse: several of them are generated in order.
    if (!dynamic_cast<const ZElse*>(child.get())) continue;
    GenerateChild(request, *child);
  }
}

GPagePart* ZElse::Clone(GPagePart* parent, GPageTree* tree) const { return new ZElse(*this, parent, tree); }

void ZElse::Validate() { RequireParent(*this, {"zif", "zonchange"}, "a 'zif' or a 'zonchange' tag"); }

void ZElse::GenerateOutput(GPageRequest& request) {
  // A true zif generates its body whole, zelse children included; this test is what keeps them
  // silent there.
  if (!request.GetCondition()) GPagePart::GenerateOutput(request);
}

bool ZElse::IsLean() const {
  return GetAttributeText(kIgnoreClientDisconnect).IsEmpty() && HasLeanText() && HasLeanChildren();
}

GPagePart* ZOnChange::Clone(GPagePart* parent, GPageTree* tree) const { return new ZOnChange(*this, parent, tree); }

void ZOnChange::Validate() {
  if (GetAttributeText(kName).IsEmpty()) ThrowError("required attribute 'name' missing");
}

void ZOnChange::GenerateOutput(GPageRequest& request) {
  const GStr scope_name = Interpolate(request, GetAttributeText(kUseScope), 0, false);
  const GStr name = Interpolate(request, GetAttributeText(kName), 0, false);
  const refptr<ZenItem> value = EvalAttribute(GetAttributeText(kValue), -1);
  GScope* scope = request.Scopes().FindScope(scope_name);
  if (!scope) ThrowError(GStr::Printf("Cannot find scope '%.128s' to use", scope_name.c_str()));
  // The test also stores the value, and it runs before GenerateWith, so the body already sees the
  // new value.
  GenerateWith(request, scope->TestAndSetVar(name, value.get(), true));
}

GPagePart* ZSwitch::Clone(GPagePart* parent, GPageTree* tree) const { return new ZSwitch(*this, parent, tree); }

void ZSwitch::GenerateOutput(GPageRequest& request) {
  GPageThreadLink* thread = GPageThreadLink::Required();
  const ThreadPositionGuard position(thread);
  bool matched = false;
  for (const auto& child : GetChildren()) {
    if (!request.CanContinue()) break;
    // The try is inside the loop: when OfferError returns, the switch goes on with the next child.
    try {
      if (const auto* branch = dynamic_cast<const ZCase*>(child.get())) {
        if (!branch->Holds()) continue;
        GenerateChild(request, *child);
        matched = true;
        break;
      }
      GenerateChild(request, *child);
    } catch (GFatalExc* error) {
      OfferError(request, error);
    }
  }
  if (matched || !request.CanContinue()) return;
  // The children may have moved the thread's position, so it is set to the switch and its end line
  // before the switch's own text, the default branch, is written.
  thread->SetCurrentPart(this);
  thread->SetLine(GetEndLine());
  WriteOwnText(request);
}

GPagePart* ZCase::Clone(GPagePart* parent, GPageTree* tree) const { return new ZCase(*this, parent, tree); }

void ZCase::Validate() { RequireParent(*this, {"zswitch"}, "a 'zswitch' tag"); }

GPagePart* ZLang::Clone(GPagePart* parent, GPageTree* tree) const { return new ZLang(*this, parent, tree); }

// Each attribute name becomes one more alternative in the condition that ZCase::Holds evaluates;
// the attribute's value is ignored. The names en and de give "request::language == ('en') ||
// request::language == ('de')". Even a name such as "condition" is taken as a language here.
void ZLang::SetAttribute(const char* name, const char*) {
  GStr condition = GetAttributeText(kConditionRow);
  if (!condition.IsEmpty()) condition += " || ";
  condition += GStr::Printf("request::language == ('%s')", name);
  SetAttributeText(kConditionRow, condition);
}
