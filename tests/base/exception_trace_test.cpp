// What the exception family and the coded messages write to the thread's
// trace: the "Throwing exception" scope with its stack text, the message
// scope and the rate-limit lines.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "common/base/exceptions.h"
#include "common/base/tracer.h"
#include "common/request/httpreq.h"
#include "tests/base/trace_fixture.h"
#include "tests/temp_dir.h"

namespace {

using testing_support::ReadFile;

// Runs body on a new thread, whose context (and tracer) is made after the
// engine's log directory and trace options are set, and returns the thread
// id. The thread's trace ends when the body's outermost scope closes.
template <class F>
long OnFreshThread(F body) {
  long id = 0;
  std::thread worker([&] {
    id = GThread::Current(true)->GetThreadId();
    body(GThread::Current(true));
  });
  worker.join();
  return id;
}

using ExceptionTraceTest = TraceTest;

TEST_F(ExceptionTraceTest, LoggedExceptionTracesItselfAndKeepsTheStack) {
  global_->SetTraceOptions(kTraceScopes | kTraceMessages);
  GStr stack;
  uint32_t flags_after = 0;
  const long id = OnFreshThread([&](GThread* thread) {
    GTraceScope request(thread->GetTracer(), "Request::Handle");
    try {
      GTraceScope page(thread->GetTracer(), "Page::Run", "file=%s", "index.htm");
      throw new GFuncExc(refptr<GErrMsg>(new GErrMsg('S', 17, nullptr, "here:1")).get());
    } catch (GFatalExc* error) {
      GExcHolder hold(error);
      error->Handled();
      stack = error->GetStackDump();
      flags_after = thread->GetTracer()->GetFlags();
    }
  });
  EXPECT_EQ(stack,
            "Internal stack dump follows:\n"
            "\tThrowing exception(msg='S017')\n"
            "\tPage::Run(file=index.htm)\n"
            "\tRequest::Handle\n"
            "-----------(end)------------\n");
  EXPECT_EQ(flags_after, kTraceScopes | kTraceMessages | kTraceWriteThrough);
  EXPECT_EQ(ReadFile(TraceFile(id, 0, "old")),
            "+Request::Handle\n"
            " +Page::Run(file=index.htm)\n"
            "  +GErrMsg::GErrMsg(errcode=S017)\n"
            "  -GErrMsg::GErrMsg\n"
            "  +Throwing exception(msg='S017')\n"
            "  -Throwing exception -- Throwing GFuncExc(S017)\n"
            " -Page::Run -- Throwing GFuncExc(S017)\n"
            "-Request::Handle\n");
  // The report in the error log carries the stack.
  EXPECT_NE(ErrorLog().find("\n\tThrowing exception(msg='S017')\n\tPage::Run(file=index.htm)\n\tRequest::Handle\n"),
            std::string::npos);
}

TEST_F(ExceptionTraceTest, NestedExceptionIsNeitherTracedNorGivenAStack) {
  global_->SetTraceOptions(kTraceScopes);
  GStr outer_stack, inner_stack;
  const long id = OnFreshThread([&](GThread* thread) {
    GTraceScope page(thread->GetTracer(), "Page::Run");
    GExcHolder outer(new GFuncExc(refptr<GErrMsg>(new GErrMsg('S', 4, nullptr, "here:1")).get()));
    GExcHolder inner(new GFuncExc(refptr<GErrMsg>(new GErrMsg('S', 5, nullptr, "here:2")).get()));
    outer_stack = outer->GetStackDump();
    inner_stack = inner->GetStackDump();
  });
  EXPECT_NE(outer_stack, "");
  EXPECT_EQ(inner_stack, "");
  const std::string text = ReadFile(TraceFile(id, 0, "old"));
  EXPECT_NE(text.find(" +Throwing exception\n"), std::string::npos);
  EXPECT_EQ(text.find(" +Throwing exception\n"), text.rfind(" +Throwing exception\n")) << text;
  // The second message is made while the first exception is live.
  EXPECT_NE(text.find(" -GErrMsg::GErrMsg -- Throwing GFuncExc(S004)\n"), std::string::npos) << text;
}

TEST_F(ExceptionTraceTest, RateLimitTracesEachDelay) {
  global_->SetTraceOptions(kTraceScopes | kTracePrintf);
  const long id = OnFreshThread([&](GThread* thread) {
    GHttpRequest request(thread, false);
    request.SetRemoteHost("10.0.0.9");
    GTraceScope page(thread->GetTracer(), "Page::Run");
    GExcHolder error(new GFuncExc(refptr<GErrMsg>(new GErrMsg('S', 17, nullptr, "here:1")).get()));
    error->Handled();
    for (int i = 0; i < 10; ++i) error->Ratelimit(&request);
  });
  const std::string text = ReadFile(TraceFile(id, 0, "old"));
  EXPECT_NE(text.find(" +GFatalExc::Ratelimit\n"), std::string::npos);
  EXPECT_NE(text.find("  Exception rate for S017 is "), std::string::npos);
  EXPECT_NE(text.find(" / 5 minutes - adding a one-second delay\n"), std::string::npos);
  EXPECT_NE(text.find("  Exception rate for S017/hostname=10.0.0.9 is "), std::string::npos);
  EXPECT_NE(text.find(" second delay\n"), std::string::npos);
  EXPECT_GT(slept_ms_, 1000);
}

}  // namespace
