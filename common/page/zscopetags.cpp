// The scope and loop tags zscope, zrepeat (count, list and hash forms) and
// zwhile.
#include "common/page/zscopetags.h"

#include <cstdlib>

#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/base/zenhash.h"
#include "common/cache/cachehost.h"
#include "common/page/iterscope.h"
#include "common/page/leanprogram.h"
#include "common/page/pagerequest.h"
#include "common/page/pagethread.h"
#include "common/page/pagetree.h"
#include "common/page/procclass.h"
#include "common/page/scope.h"
#include "platform/saturate.h"

namespace {

// The items of a list or the entries of a hash; -1 for another value.
int ValueSize(const ZenItem& value) {
  // The result is used for trace output, so a value of another type gets -1 instead of an error.
  const ZenItemData* data = value.GetData();
  if (const ZenList* list = data ? data->GetList() : nullptr) return list->Count();
  if (const ZenHash* hash = data ? data->GetHash() : nullptr) return hash->Count();
  return -1;
}

}  // namespace

GPagePart* ZScope::Clone(GPagePart* parent, GPageTree* tree) const { return new ZScope(*this, parent, tree); }

bool ZScope::IsStrict(GPageRequest& request) const {
  // Each source that has a setting overwrites the one before. Inside a procedure its strictness
  // replaces the parameter and the page setting even when it is false: parameter 1, page 1,
  // procedure not strict and no strict attribute give false.
  bool strict = false;
  if (const refptr<ZenItem> param = request.Link().GetParam("strict_varscopes")) {
    strict = std::strtol(param->GetCStr().c_str(), nullptr, 10) > 0;
  }
  if (GetTree() && GetTree()->GetStrict() != 0) strict = GetTree()->GetStrict() > 0;
  if (const GProcedure* procedure = GetProcedure()) strict = procedure->IsStrict();
  const GStr& own = GetAttributeText(kStrict);
  // Unlike the strict attribute of zprocdef, this one is an expression and is evaluated on each
  // call.
  if (!own.IsEmpty()) strict = EvalBoolAttribute(own);
  return strict;
}

void ZScope::GenerateOutput(GPageRequest& request) {
  GTraceScope trace(ThreadTracer(), "ZScope::GenerateOutput");
  // The scope is declared before the pusher and so outlives it: on leaving, also by an exception,
  // the pusher is destroyed first.
  const refptr<GScope> scope = MakeScope<GScope>(request);
  const GScopePusher push(&request.Scopes(), scope.get());
  GPagePart::GenerateOutput(request);
}

void ZIterTag::SetIterParams(GPageRequest& request, GIterScope& scope) const {
  GTraceScope trace(ThreadTracer(), "ZIterTag::SetIterParams");
  const auto limit = [this](size_t row) {
    // The number is brought into the int range before use: 3.9 becomes 3, and 1e12 becomes
    // 2147483647. An expression that yields another type is a syntax error from EvalAttribute.
    return platform::SaturateToInt32(EvalAttribute(GetAttributeText(row), ZEN_NUMBER)->AsDouble());
  };
  const int min_repeat = limit(kMinRepeat);
  const int max_repeat = limit(kMaxRepeat);
  scope.SetLimits(min_repeat, max_repeat);
  if (min_repeat != 0) trace.Printf("miniter = %d", min_repeat);
  if (max_repeat != 0) trace.Printf("maxiter = %d", max_repeat);
  // The conditions are handed over as texts, not as results; what is fixed here for the whole loop
  // is the outcome of their "$"-expressions.
  const GStr initcond = Interpolate(request, GetAttributeText(kInitCond), 0, false);
  const GStr itercond = Interpolate(request, GetAttributeText(kIterCond), 0, false);
  if (!initcond.IsEmpty()) trace.Printf("initcond = %s", initcond.c_str());
  if (!itercond.IsEmpty()) trace.Printf("itercond = %s", itercond.c_str());
  scope.SetConditions(initcond, itercond);
}

GPagePart* ZRepeat::Clone(GPagePart* parent, GPageTree* tree) const { return new ZRepeat(*this, parent, tree); }

void ZRepeat::Validate() {
  const bool count = !GetAttributeText(kCount).IsEmpty();
  const bool array = !GetAttributeText(kArray).IsEmpty();
  const bool hash = !GetAttributeText(kHash).IsEmpty();
  if (!count && !array && !hash) ThrowError("one of the attributes 'count', 'array' or 'hash' must be set");
  // The bools add up as integers, so a sum of 2 or 3 means that the forms were mixed.
  if (count + array + hash > 1) ThrowError("only one of the attributes 'count', 'array' and 'hash' may be set");
  if (count) {
    // Overwrites any limits the tag was given. With count="5" both limits become "5", which is why
    // GenerateOutput can run the count form against kMinRepeat alone.
    SetAttributeText(kMaxRepeat, GetAttributeText(kCount));
    SetAttributeText(kMinRepeat, GetAttributeText(kCount));
    if (!GetAttributeText(kKeyVar).IsEmpty()) ThrowError("you cannot use attribute 'keyvar' when using 'count'");
    if (!GetAttributeText(kValueVar).IsEmpty()) ThrowError("you cannot use attribute 'valuevar' when using 'count'");
  }
  if (hash) {
    const GStr& min_repeat = GetAttributeText(kMinRepeat);
    // Compares texts, not numbers: "0" is the attribute's default and must pass, while an
    // expression such as "1-1" is refused although it would yield 0.
    if (!min_repeat.IsEmpty() && min_repeat != "0") {
      ThrowError("you cannot use attribute 'minrepeat' when iterating through a hash");
    }
    if (GetAttributeText(kKeyVar).IsEmpty()) SetAttributeText(kKeyVar, "key");
    if (GetAttributeText(kValueVar).IsEmpty()) SetAttributeText(kValueVar, "value");
  }
}

void ZRepeat::RunPasses(GPageRequest& request, GIterScope& scope, bool more, GIterScope::Limit limit) {
  GPageThreadLink* thread = GPageThreadLink::Required();
  // A lean body is run by its program, which takes over the whole loop, so the conditions of the
  // loop below have to hold there as well.
  if (const LeanProgram* program = LeanProgramFor()) {
    // Only the count form's scope is a GIterScope itself.
    return program->RunPasses(request, *thread, scope, more, limit, !GetAttributeText(kCount).IsEmpty());
  }
  // more already tells whether the first pass may run, because the callers pass in the result of
  // First. A list or hash that offers no first entry therefore runs no body at all.
  while (more && request.CanContinue() && request.GetErrorLevel() <= kLoopErrorLevel && scope.Allows(limit)) {
    // The guard is made anew for each pass, so the frame carries the current counter. It lasts to
    // the end of the block and still covers the call of Next.
    const PassFrameGuard frame(thread, "zrepeat", scope.GetCounter());
    GPagePart::GenerateOutput(request);
    more = scope.Next();
  }
}

void ZRepeat::GenerateOutput(GPageRequest& request) {
  // Validate has made sure that exactly one form is set, so what is neither array nor hash is the
  // count form.
  if (!GetAttributeText(kArray).IsEmpty()) return GenerateArrayOutput(request);
  if (!GetAttributeText(kHash).IsEmpty()) return GenerateHashOutput(request);
  GTraceScope trace(ThreadTracer(), "ZRepeat::GenerateOutput", "_count='%s'", GetAttributeText(kCount).c_str());
  const refptr<GIterScope> scope = MakeScope<GIterScope>(request);
  // The limits and conditions are worked out before the scope is pushed, so the new scope is not
  // yet on the request's stack while they are evaluated.
  SetIterParams(request, *scope);
  const GScopePusher push(&request.Scopes(), scope.get());
  RunPasses(request, *scope, scope->First(), GIterScope::Limit::kMinRepeat);
}

void ZRepeat::GenerateArrayOutput(GPageRequest& request) {
  GenerateWalk<GArrayIterScope>(request, {"ZRepeat::GenerateArrayOutput", "_array='%s'", "Array length=%d", kArray, ZEN_LIST});
}

void ZRepeat::GenerateHashOutput(GPageRequest& request) {
  GenerateWalk<GHashIterScope>(request, {"ZRepeat::GenerateHashOutput", "_hash='%s'", "Hash size=%d", kHash, ZEN_HASH});
}

// The template is private and defined in this source file, so it can be used from here alone; the
// two forms above are its users.
template <class Scope>
void ZRepeat::GenerateWalk(GPageRequest& request, const Walk& walk) {
  const GStr& text = GetAttributeText(walk.row);
  GTraceScope trace(ThreadTracer(), walk.trace_name, walk.trace_format, text.c_str());
  // A value of the wrong type, say a string given as array, ends in a syntax error here, before a
  // scope is made. The handle keeps the value alive until the last pass is done.
  const refptr<ZenItem> value = EvalAttribute(text, walk.type);
  trace.Printf(walk.size_format, ValueSize(*value));
  const refptr<Scope> scope = MakeScope<Scope>(request);
  SetIterParams(request, *scope);
  const GScopePusher push(&request.Scopes(), scope.get());
  scope->SetValue(*value, GetAttributeText(kKeyVar), GetAttributeText(kValueVar));
  // First is called after the push and after SetValue, so the scope is on the stack and has its
  // value when the walk starts.
  RunPasses(request, *scope, scope->First(), GIterScope::Limit::kMaxRepeat);
}

GPagePart* ZWhile::Clone(GPagePart* parent, GPageTree* tree) const { return new ZWhile(*this, parent, tree); }

void ZWhile::Validate() {
  if (GetAttributeText(kCond).IsEmpty()) ThrowError("required attribute 'cond' (or 'condition') missing");
}

void ZWhile::GenerateOutput(GPageRequest& request) {
  GTraceScope trace(ThreadTracer(), "ZWhile::GenerateOutput", "_cond='%s'", GetAttributeText(kCond).c_str());
  const GStr& cond = GetAttributeText(kCond);
  // The condition is evaluated once here and once after each pass, so a loop of three passes
  // evaluates it four times. The while line itself tests the request alone.
  if (!EvalBoolAttribute(cond)) return;
  while (request.CanContinue() && request.GetErrorLevel() <= kLoopErrorLevel) {
    GPagePart::GenerateOutput(request);
    if (!EvalBoolAttribute(cond)) return;
  }
}
