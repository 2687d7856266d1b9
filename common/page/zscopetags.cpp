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

// The highest error level at which a loop goes on.
constexpr int kLoopErrorLevel = 2;
// Lean passes between two full CanContinue checks of a loop.
constexpr uint32_t kLeanPassesPerCheck = 64;

// The items of a list or the entries of a hash; -1 for another value.
int ValueSize(const ZenItem& value) {
  const ZenItemData* data = value.GetData();
  if (const ZenList* list = data ? data->GetList() : nullptr) return list->Count();
  if (const ZenHash* hash = data ? data->GetHash() : nullptr) return hash->Count();
  return -1;
}

}  // namespace

GPagePart* ZScope::Clone(GPagePart* parent, GPageTree* tree) const { return new ZScope(*this, parent, tree); }

bool ZScope::IsStrict(GPageRequest& request) const {
  bool strict = false;
  if (const refptr<ZenItem> param = request.Link().GetParam("strict_varscopes")) {
    strict = std::strtol(param->GetCStr().c_str(), nullptr, 10) > 0;
  }
  if (GetTree() && GetTree()->GetStrict() != 0) strict = GetTree()->GetStrict() > 0;
  if (const GProcedure* procedure = GetProcedure()) strict = procedure->IsStrict();
  const GStr& own = GetAttributeText(kStrict);
  if (!own.IsEmpty()) strict = EvalBoolAttribute(own);
  return strict;
}

void ZScope::GenerateOutput(GPageRequest& request) {
  GTraceScope trace(ThreadTracer(), "ZScope::GenerateOutput");
  const refptr<GScope> scope = MakeScope<GScope>(request);
  const GScopePusher push(&request.Scopes(), scope.get());
  GPagePart::GenerateOutput(request);
}

void ZIterTag::SetIterParams(GPageRequest& request, GIterScope& scope) const {
  GTraceScope trace(ThreadTracer(), "ZIterTag::SetIterParams");
  const auto limit = [this](size_t row) {
    return platform::SaturateToInt32(EvalAttribute(GetAttributeText(row), ZEN_NUMBER)->AsDouble());
  };
  const int min_repeat = limit(kMinRepeat);
  const int max_repeat = limit(kMaxRepeat);
  scope.SetLimits(min_repeat, max_repeat);
  if (min_repeat != 0) trace.Printf("miniter = %d", min_repeat);
  if (max_repeat != 0) trace.Printf("maxiter = %d", max_repeat);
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
  if (count + array + hash > 1) ThrowError("only one of the attributes 'count', 'array' and 'hash' may be set");
  if (count) {
    SetAttributeText(kMaxRepeat, GetAttributeText(kCount));
    SetAttributeText(kMinRepeat, GetAttributeText(kCount));
    if (!GetAttributeText(kKeyVar).IsEmpty()) ThrowError("you cannot use attribute 'keyvar' when using 'count'");
    if (!GetAttributeText(kValueVar).IsEmpty()) ThrowError("you cannot use attribute 'valuevar' when using 'count'");
  }
  if (hash) {
    const GStr& min_repeat = GetAttributeText(kMinRepeat);
    if (!min_repeat.IsEmpty() && min_repeat != "0") {
      ThrowError("you cannot use attribute 'minrepeat' when iterating through a hash");
    }
    if (GetAttributeText(kKeyVar).IsEmpty()) SetAttributeText(kKeyVar, "key");
    if (GetAttributeText(kValueVar).IsEmpty()) SetAttributeText(kValueVar, "value");
  }
}

template <class Allowed>
void ZRepeat::RunPasses(GPageRequest& request, GIterScope& scope, bool more, Allowed allowed) {
  GPageThreadLink* thread = GPageThreadLink::Required();
  if (const LeanProgram* program = LeanProgramFor()) {
    return RunLeanPasses(request, scope, more, allowed, *program, *thread);
  }
  while (more && request.CanContinue() && request.GetErrorLevel() <= kLoopErrorLevel && allowed()) {
    const PassFrameGuard frame(thread, "zrepeat", scope.GetCounter());
    GPagePart::GenerateOutput(request);
    more = scope.Next();
  }
}

template <class Allowed>
void ZRepeat::RunLeanPasses(GPageRequest& request, GIterScope& scope, bool more, Allowed allowed,
                            const LeanProgram& program, GPageThreadLink& thread) {
  // A lean pass neither waits nor reads the clock: the clock is refreshed
  // and the server asked every kLeanPassesPerCheck passes, when the kept
  // text is also handed on. A failed write is seen when the text is handed
  // on, an abort from another thread at the next full check. The text is
  // kept across passes only when the next pass starts without an evaluation
  // (a count loop without itercond) and the loop's scope is its own (no
  // alias to another scope).
  LeanRun run(request, thread, !scope.GetAlias());
  const bool keep_across_passes = !GetAttributeText(kCount).IsEmpty() && !scope.HasIterCond();
  uint32_t passes = 0;
  const auto can_continue = [&] {
    if (passes++ % kLeanPassesPerCheck != 0) return run.CanContinue();
    run.Flush();
    return run.Checked(request.CanContinue());
  };
  // Nothing a lean pass or a Next without itercond does changes the
  // thread's position text or reads its call stack between passes: the
  // passes then share one call frame, renamed for each.
  const bool one_frame = !scope.HasIterCond();
  LoopFrameGuard loop_frame(&thread, "zrepeat");
  // The position each pass starts from and goes back to.
  const ThreadPositionGuard restore(&thread);
  GPagePart* const part = thread.GetCurrentPart();
  const int line = thread.GetLine();
  ScriptPosition& position = thread.Position();
  const auto pass = [&] {
    program.RunPass(run);
    position.Set(part, line);
    if (!keep_across_passes) run.Flush();
    more = scope.Next();
  };
  try {
    while (more && can_continue() && request.GetErrorLevel() <= kLoopErrorLevel && allowed()) {
      if (one_frame) {
        loop_frame.StartPass(scope.GetCounter());
        pass();
      } else {
        const PassFrameGuard frame(&thread, "zrepeat", scope.GetCounter());
        pass();
      }
    }
  } catch (...) {
    run.Flush();
    throw;
  }
  run.Flush();
}

void ZRepeat::GenerateOutput(GPageRequest& request) {
  if (!GetAttributeText(kArray).IsEmpty()) return GenerateArrayOutput(request);
  if (!GetAttributeText(kHash).IsEmpty()) return GenerateHashOutput(request);
  GTraceScope trace(ThreadTracer(), "ZRepeat::GenerateOutput", "_count='%s'", GetAttributeText(kCount).c_str());
  const refptr<GIterScope> scope = MakeScope<GIterScope>(request);
  SetIterParams(request, *scope);
  const GScopePusher push(&request.Scopes(), scope.get());
  const GIterScope& loop = *scope;
  RunPasses(request, *scope, scope->First(), [&loop] { return loop.GetCounter() <= loop.GetMinRepeat(); });
}

void ZRepeat::GenerateArrayOutput(GPageRequest& request) {
  GenerateWalk<GArrayIterScope>(request, {"ZRepeat::GenerateArrayOutput", "_array='%s'", "Array length=%d", kArray, ZEN_LIST});
}

void ZRepeat::GenerateHashOutput(GPageRequest& request) {
  GenerateWalk<GHashIterScope>(request, {"ZRepeat::GenerateHashOutput", "_hash='%s'", "Hash size=%d", kHash, ZEN_HASH});
}

template <class Scope>
void ZRepeat::GenerateWalk(GPageRequest& request, const Walk& walk) {
  const GStr& text = GetAttributeText(walk.row);
  GTraceScope trace(ThreadTracer(), walk.trace_name, walk.trace_format, text.c_str());
  const refptr<ZenItem> value = EvalAttribute(text, walk.type);
  trace.Printf(walk.size_format, ValueSize(*value));
  const refptr<Scope> scope = MakeScope<Scope>(request);
  SetIterParams(request, *scope);
  const GScopePusher push(&request.Scopes(), scope.get());
  scope->SetValue(*value, GetAttributeText(kKeyVar), GetAttributeText(kValueVar));
  const Scope& loop = *scope;
  RunPasses(request, *scope, scope->First(), [&loop] {
    return !(loop.GetMaxRepeat() >= 0 && loop.GetCounter() > loop.GetMaxRepeat());
  });
}

GPagePart* ZWhile::Clone(GPagePart* parent, GPageTree* tree) const { return new ZWhile(*this, parent, tree); }

void ZWhile::Validate() {
  if (GetAttributeText(kCond).IsEmpty()) ThrowError("required attribute 'cond' (or 'condition') missing");
}

void ZWhile::GenerateOutput(GPageRequest& request) {
  GTraceScope trace(ThreadTracer(), "ZWhile::GenerateOutput", "_cond='%s'", GetAttributeText(kCond).c_str());
  const GStr& cond = GetAttributeText(kCond);
  if (!EvalBoolAttribute(cond)) return;
  while (request.CanContinue() && request.GetErrorLevel() <= kLoopErrorLevel) {
    GPagePart::GenerateOutput(request);
    if (!EvalBoolAttribute(cond)) return;
  }
}
