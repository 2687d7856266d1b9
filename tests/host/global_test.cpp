// The engine object's own state: its module name, the failure and
// unhealthy states, the serial numbers, the sockets' start, and the
// process-wide handlers it installs for its lifetime.
#include "common/host/global.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "common/base/gassert.h"
#include "common/base/locks.h"
#include "common/host/thread.h"
#include "common/request/httpreq.h"
#include "platform/clock.h"
#include "platform/svcmgr.h"
#include "platform/sysinfo.h"
#include "tests/base/engine_fixture.h"
#include "tests/gstr_print.h"

namespace {

using testing_support::Str;

// Works without the fixture because the name is fixed at construction, so each case needs an
// engine of its own. A given name wins; with an empty one, a module leads to the file name of the
// module and no module to "unnamed.dll".
TEST(GlobalConstructionTest, TheModuleName) {
  int module = 0;
  const struct {
    void* module;
    const char* name;
    std::string module_path;
  } cases[] = {
      {&module, "shop", "shop"},
      {nullptr, "shop", "shop"},
      {nullptr, "", "unnamed.dll"},
      {&module, "", platform::ModuleFileName()},
  };
  for (const auto& test : cases) {
    // The reference is dropped at the end of each pass, so one engine is gone before the next is
    // made, and after the loop Instance() returns null.
    refptr<GGlobal> engine = new GGlobal(test.module, test.name);
    EXPECT_EQ(test.module_path, Str(engine->GetAppName())) << test.name;
    EXPECT_EQ(test.module, engine->GetModule());
    EXPECT_EQ(engine.get(), GGlobal::Instance());
  }
  EXPECT_EQ(nullptr, GGlobal::Instance());
}

class GlobalTest : public EngineTest {};

TEST_F(GlobalTest, FailureStates) {
  EXPECT_FALSE(global_->IsReady()) << "not initialised";
  global_->SetFailed("first");
  // The second text is ignored: the first failure is the one that is kept.
  global_->SetFailed("second");
  EXPECT_EQ("first", Str(global_->GetFailureText()));
  EXPECT_TRUE(global_->HasFailed());
  EXPECT_FALSE(global_->IsReady());
  // On an engine that has already failed this changes neither text, so the unhealthy message stays
  // empty too.
  global_->ReportUnrecoverableError("corrupted");
  EXPECT_EQ("first", Str(global_->GetFailureText())) << "a halted engine adds nothing";
  EXPECT_EQ("", Str(global_->GetUnhealthyMessage()));
}

TEST_F(GlobalTest, AnUnrecoverableErrorNamesTimeThreadAndRequest) {
  // Reported from a new thread that has no request, so the text has no "while processing" part.
  // The join makes sure the report is complete before it is read.
  std::thread([&] {
    global_->ReportUnrecoverableError("heap damaged");
  }).join();
  // Has to match the whole text: date and time, the thread's id in hex, then the message on a line
  // of its own.
  const std::regex without_path(
      R"(Unrecoverable error at \d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d \{thread [0-9A-F]+\}\nheap damaged)");
  EXPECT_TRUE(std::regex_match(Str(global_->GetFailureText()), without_path)) << global_->GetFailureText().c_str();
  EXPECT_EQ("heap damaged", Str(global_->GetUnhealthyMessage()));
  EXPECT_TRUE(global_->HasFailed());

  // The first failure stays for the life of an engine, so the second half needs a new one. The
  // fixture is taken down and set up by hand, and the framework's own TearDown later ends the
  // second engine.
  TearDown();
  SetUp();
  std::string thread_id;
  std::thread([&] {
    GThread::Current(true)->GetRequest()->SetPath("/shop/cart.zml");
    // Read on the reporting thread itself, as the test's thread has a different id.
    thread_id = Str(GStr::Printf("%lX", platform::CurrentThreadId()));
    global_->ReportUnrecoverableError("list broken");
    GThread::Current(true)->GetRequest()->SetPath("");
  }).join();
  const std::string text = Str(global_->GetFailureText());
  EXPECT_NE(std::string::npos, text.find("{thread " + thread_id + "} while processing /shop/cart.zml\nlist broken"))
      << text;
}

TEST_F(GlobalTest, TheFirstUnhealthyReasonStays) {
  // A null reason is replaced by a standard text and still counts as the first reason, so "later"
  // cannot replace it.
  global_->MarkUnhealthy(nullptr);
  EXPECT_EQ("Application has been marked as unhealthy!", Str(global_->GetUnhealthyMessage()));
  global_->MarkUnhealthy("later");
  EXPECT_EQ("Application has been marked as unhealthy!", Str(global_->GetUnhealthyMessage()));
  EXPECT_FALSE(global_->HasFailed()) << "unhealthy is not halted";
}

TEST_F(GlobalTest, SerialsAndSockets) {
  // Each test has a new engine, so the numbers start at 1 here.
  EXPECT_EQ(1u, global_->NextSerial());
  EXPECT_EQ(2u, global_->NextSerial());
  EXPECT_TRUE(global_->InitWinsock());
  // Starting the sockets again succeeds as well, so callers need not check whether it was done
  // before.
  EXPECT_TRUE(global_->InitWinsock());
}

TEST_F(GlobalTest, AnInvalidParameterBecomesW030WhileTheEngineLives) {
  const struct {
    const char* expression;
    const char* function;
    const char* file;
    const char* expected_expression;
    const char* expected_function;
    const char* expected_file;
  } cases[] = {
      {"length < size", "strftime", "date.cpp", "length < size", "strftime", "date.cpp"},
      {nullptr, nullptr, nullptr, "(unknown)", "(unknown)", "(unknown)"},
  };
  for (const auto& test : cases) {
    // The handler reports by raising a message, which CaughtMessage catches and returns for the
    // checks. Null texts must come out as "(unknown)".
    const refptr<GErrMsg> message =
        CaughtMessage([&] { ReportInvalidParameter(test.expression, test.function, test.file, 42); });
    ASSERT_TRUE(message);
    EXPECT_EQ("W030", Str(message->GetCode()));
    EXPECT_EQ(test.expected_expression, Str(message->GetParam("expr")->GetCStr()));
    EXPECT_EQ(test.expected_function, Str(message->GetParam("func")->GetCStr()));
    EXPECT_EQ(test.expected_file, Str(message->GetParam("file")->GetCStr()));
    EXPECT_EQ("42", Str(message->GetParam("line")->GetCStr()));
  }
  // Drops the fixture's engine early, so the next call runs without one and has to return quietly.
  global_.reset();
  EXPECT_NO_THROW(ReportInvalidParameter("x", "f", "file", 1)) << "the teardown takes the hook away";
}

TEST_F(GlobalTest, AnAllocationFailureReachesTheCallerAsW004) {
  const std::new_handler engine_handler = std::get_new_handler();
  EXPECT_EQ(&GGlobal::OutOfMemoryHandler, engine_handler);
  // What operator new does when the memory is short.
  auto engine_call = [&] { engine_handler(); };
  // Caught as std::bad_alloc because code that knows only the standard exception must be able to
  // handle the failure. The cast then finds the engine's own type, whose Raise turns it into the
  // message.
  try {
    engine_call();
    ADD_FAILURE() << "no exception";
  } catch (const std::bad_alloc& failure) {
    const auto* out_of_memory = dynamic_cast<const GOutOfMemory*>(&failure);
    ASSERT_NE(nullptr, out_of_memory);
    const refptr<GErrMsg> message = CaughtMessage([&] { out_of_memory->Raise(); });
    EXPECT_EQ("W004", Str(message->GetCode()));
  }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Without a sanitizer (whose allocator never calls the new-handler) a
  // real failed allocation takes the same way. The volatile pointer keeps
  // the compiler from leaving the allocation out.
  volatile size_t huge = size_t{1} << 62;
  // Starts as null, so the delete[] below does nothing when the allocation has thrown as expected.
  char* volatile kept = nullptr;
  EXPECT_THROW(kept = new char[huge], GOutOfMemory);
  delete[] kept;
#endif
  global_.reset();
  EXPECT_NE(&GGlobal::OutOfMemoryHandler, std::get_new_handler()) << "the teardown puts the previous handler back";
}

TEST(CritLockTest, AHoldGivesUpAfterItsTime) {
  std::recursive_mutex section;
  std::promise<void> held;
  std::promise<void> done;
  // The section is recursive and would let its owner in again, so a second thread has to hold it
  // for the wait to fail.
  std::thread owner([&] {
    std::lock_guard<std::recursive_mutex> hold(section);
    held.set_value();
    done.get_future().wait();
  });
  // Without this wait the test could reach the section before the owner does and get the lock.
  held.get_future().wait();
  const int64_t start = platform::clock_ms();
  {
    GCritLock lock(section, 50);
    EXPECT_FALSE(lock.IsLocked());
  }
  EXPECT_GE(platform::clock_ms() - start, 50) << "it tried for its whole time";
  // Lets the owner leave its section; after the join the section is free, and the lock below can
  // succeed.
  done.set_value();
  owner.join();
  GCritLock lock(section, 50);
  EXPECT_TRUE(lock.IsLocked());
  // A waiting time of 0 is enough here, since the thread already owns the section and need not
  // wait.
  GCritLock again(section, 0);
  EXPECT_TRUE(again.IsLocked()) << "the owner enters again";
  again.Release();
  // Releasing a lock that was already given up is allowed and leaves it unlocked.
  again.Release();
  EXPECT_FALSE(again.IsLocked());
}

}  // namespace
