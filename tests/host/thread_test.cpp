// Thread contexts and the engine seam: the foundation alone, the engine's
// registration, and a context made before the engine started.
#include "common/host/thread.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <thread>

#include "common/base/enginelink.h"
#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/threadstate.h"
#include "common/base/tracer.h"
#include "common/host/global.h"
#include "common/page/scope.h"
#include "common/request/httpreq.h"
#include "tests/gstr_print.h"

namespace {

// Runs body on a thread of its own, which starts without any context.
void OnFreshThread(const std::function<void()>& body) { std::thread(body).join(); }

TEST(ThreadContextTest, TheFoundationWorksWithoutAnEngine) {
  ASSERT_EQ(GEngineLink::Get(), nullptr);
  OnFreshThread([] {
    try {
      refptr<GErrMsg> message = new GErrMsg('S', 27);
      message->SetParam("var", "x");
      throw new GFuncExc(message.get());
    } catch (GFatalExc* e) {
      GExcHolder hold(e);
      // A plain foundation context counts the exception and formats it.
      GThreadState* context = GThreadState::Current(false);
      ASSERT_NE(context, nullptr);
      EXPECT_EQ(GThread::Current(false), nullptr);
      EXPECT_EQ(context->GetExceptionCount(), 1);
      EXPECT_EQ(context->GetRequestLink(), nullptr);
      EXPECT_NE(e->GetText().Find("x"), -1) << e->GetText().c_str();
      e->Handled();
      EXPECT_EQ(context->GetExceptionCount(), 0);
    }
  });
}

TEST(ThreadContextTest, TheEngineRegistersItselfAndMakesEngineContexts) {
  {
    refptr<GGlobal> global = new GGlobal(nullptr, "test");
    EXPECT_EQ(GEngineLink::Get(), static_cast<GEngineLink*>(global.get()));
    OnFreshThread([] {
      // A context the foundation makes is the engine's own once it runs.
      GThreadState* context = GThreadState::Current(true);
      EXPECT_EQ(context, GThread::Current(false));
      EXPECT_NE(context->GetRequestLink(), nullptr);
    });
  }
  EXPECT_EQ(GEngineLink::Get(), nullptr);
}

TEST(ThreadContextTest, AnEngineContextTakesOverTheThreadsEarlierOne) {
  OnFreshThread([] {
    GThreadState* early = GThreadState::Current(true);
    GTracer* tracer = early->GetTracer();
    early->AddException();
    early->SetLastException("GFuncExc(S004)");
    {
      // A scope still open on the old tracer closes safely after the change.
      GTraceScope open(tracer, "Outer");
      GThread* thread = GThread::Current(true);
      ASSERT_NE(thread, nullptr);
      EXPECT_EQ(GThreadState::Current(false), thread);
      EXPECT_EQ(thread->GetExceptionCount(), 1);
      EXPECT_EQ(thread->GetLastException(), "GFuncExc(S004)");
      EXPECT_EQ(thread->GetTracer(), tracer);
      EXPECT_EQ(early->GetTracer(), nullptr);
      EXPECT_EQ(GThread::Current(true), thread);
    }
    GThread::Current(false)->RemoveException();
  });
}

TEST(ThreadContextTest, MessagesSeeTheRequestsVariablesBelowTheirOwn) {
  OnFreshThread([] {
    GHttpRequest* request = GThread::Current(true)->GetRequest();
    refptr<GScope> scope = new GScope("app", "", false, false);
    scope->SetVar("table", ZenItem::String("orders").get());
    scope->SetVar("func", ZenItem::String("shadowed").get());
    GScopePusher push(request, scope.get());
    refptr<GErrMsg> message = new GErrMsg('D', 1, nullptr, "main");
    message->SetParam("func", "lookup");
    // The message's own parameter wins; a name it lacks comes from the request.
    EXPECT_EQ(message->GetText(), "lookup: Cannot find the table 'orders' in main.");
  });
}

TEST(ThreadContextTest, InternalWorkIsSetForItsScopeAndRestoredWhenAnExceptionPasses) {
  refptr<GGlobal> global = new GGlobal(nullptr, "test");
  OnFreshThread([] {
    GThread* thread = GThread::Current(true);
    GHttpRequest* request = thread->GetRequest();
    request->SetInternalWork(7);
    try {
      GInternalWork work;
      EXPECT_EQ(request->GetInternalWork(), 1);
      {
        GInternalWork nested;
        EXPECT_EQ(request->GetInternalWork(), 1);
      }
      EXPECT_EQ(request->GetInternalWork(), 1);
      throw std::runtime_error("load failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(request->GetInternalWork(), 7);

    // The cache layer sees the identity of the request the thread serves.
    EXPECT_EQ(thread->GetRequestIdentity(), nullptr);
    request->SetIdentity(new IdentityNode(42));
    EXPECT_EQ(GCacheThreadLink::Current()->GetRequestIdentity()->GetId(), 42);
  });
  // Without a thread context the guard does nothing.
  OnFreshThread([] { GInternalWork work; });
}

}  // namespace
