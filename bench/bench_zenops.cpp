// The expression evaluator's value operations on a request's variables: a
// variable read (Resolve), and an assignment through a three-level member
// path (a.b.c = n: Resolve, two Property steps and Assign), in a page scope
// of 32 variables.
#include <benchmark/benchmark.h>

#include <string>

#include "common/base/zendata.h"
#include "common/host/thread.h"
#include "common/page/scope.h"
#include "common/page/zenlexer.h"
#include "common/page/zenops.h"
#include "common/request/httpreq.h"

namespace {

constexpr int kVariables = 32;

// The calling thread's request with one page scope of kVariables numbers
// and a = [b => [c => 0]].
class PageVariables {
 public:
  PageVariables() : thread_(GThread::Current(true)), request_(new GHttpRequest(thread_, true)), scope_(new GScope("page", "", false, false)) {
    thread_->SetRequest(request_.get());
    for (int i = 0; i < kVariables; ++i) {
      scope_->SetVar(GStr(("var" + std::to_string(i)).c_str()), ZenItem::Number(i, 0).get());
    }
    scope_->SetVar("a.b.c", ZenItem::Number(0, 0).get());
    request_->PushScope(scope_.get());
  }
  ~PageVariables() {
    request_->PopScope();
    thread_->SetRequest(nullptr);
  }

 private:
  GThread* thread_;
  refptr<GHttpRequest> request_;
  refptr<GScope> scope_;
};

void BM_VariableRead(benchmark::State& state) {
  PageVariables page;
  ZenLexer lexer("var17 + 1");
  lexer.SetToken(0, 5);
  ZenItem item;
  for (auto _ : state) {
    item.SetIdentifier("var17");
    ZenOps::Resolve(item, '+', lexer);
    benchmark::DoNotOptimize(item.GetData());
  }
  if (item.AsNumber() != 17) state.SkipWithError("wrong value read");
}
BENCHMARK(BM_VariableRead);

void BM_AssignThreeLevelPath(benchmark::State& state) {
  PageVariables page;
  ZenLexer lexer("a.b.c = n");
  ZenItem target;
  ZenItem b;
  ZenItem c;
  b.SetIdentifier("b");
  c.SetIdentifier("c");
  double n = 0;
  for (auto _ : state) {
    target.SetIdentifier("a");
    ZenOps::Resolve(target, '.', lexer);
    ZenOps::Property(target, b, '.', lexer);
    ZenOps::Property(target, c, '=', lexer);
    ZenOps::Assign(target, *ZenItem::Number(n += 1, 0));
    benchmark::DoNotOptimize(target.GetData());
  }
  if (target.GetError()) state.SkipWithError("assignment failed");
}
BENCHMARK(BM_AssignThreeLevelPath);

}  // namespace
