// Processor faults end the process after a report in the error log: a
// null write inside a built-in function, a runaway recursion and a fault on
// a thread that has no engine context. Each runs in a child process (death
// tests); the parent reads what the child logged.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>

#include "common/base/zendata.h"
#include "common/page/zenfuncs.h"
#include "platform/faultsignal.h"
#include "platform/winerror.h"
#include "tests/base/engine_fixture.h"

namespace {

// The undefined-behaviour check would stop the write before it faults.
__attribute__((no_sanitize_undefined)) bool WritesThroughNull(ZenItem&, ZenItem&) {
  volatile int* volatile target = nullptr;
  *target = 21;
  return true;
}

// Deeper than any stack: the limit only keeps the compiler from calling the
// recursion endless.
volatile int g_depth_limit = 1 << 30;

int Recurse(int depth) {
  volatile char frame[512];
  frame[depth % sizeof(frame)] = static_cast<char>(depth);
  if (depth >= g_depth_limit) return 0;
  return Recurse(depth + 1) + frame[depth % sizeof(frame)];
}

bool RecursesWithoutEnd(ZenItem& result, ZenItem&) {
  result.SetNumber(Recurse(0), 0);
  return true;
}

const FuncTableRow kFaulty[] = {
    {"null_write", WritesThroughNull, 0, {}},
    {"recurse", RecursesWithoutEnd, 0, {}},
    {nullptr, nullptr, 0, {}},
};

class FaultDeathTest : public EngineTest {
 protected:
  // Calls the built-in of the name through the registry.
  static void CallBuiltin(const char* name) {
    ZenFuncs funcs(kFaulty);
    refptr<ZenItem> args = ZenItem::List();
    ZenItem result;
    funcs.Call(name, result, *args);
  }
};

TEST_F(FaultDeathTest, ANullWriteInsideABuiltinIsLoggedAsAnAccessViolation) {
  EXPECT_DEATH(CallBuiltin("null_write"), "Microsoft Exception 0xC0000005");
  const std::string log = ErrorLog();
  EXPECT_NE(log.find("] Microsoft Exception 0xC0000005\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Fatal W021: Microsoft Exception detected\nGot Microsoft Exception 0xC0000005 at address 0x"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(". Additional parameters are: 0x0001, 0x0000\n"), std::string::npos) << "a write to address 0";
}

TEST_F(FaultDeathTest, ARunawayRecursionIsLoggedAsAStackOverflow) {
  EXPECT_DEATH(CallBuiltin("recurse"), "Microsoft Exception 0xC00000FD");
  const std::string log = ErrorLog();
  EXPECT_NE(log.find("Got Microsoft Exception 0xC00000FD at address 0x"), std::string::npos) << log;
}

TEST_F(FaultDeathTest, AThreadWithoutAContextStillReportsTheFault) {
  EXPECT_DEATH(std::thread([] {
                 ZenItem result, args;
                 WritesThroughNull(result, args);
               }).join(),
               "W021: Microsoft Exception detected");
}

TEST(FaultCodeTest, SignalsMapToTheirExceptionCodes) {
  const struct {
    int signal;
    bool overflow;
    unsigned code;
  } cases[] = {
      {SIGSEGV, false, platform::EXCEPTION_ACCESS_VIOLATION},
      {SIGBUS, false, platform::EXCEPTION_ACCESS_VIOLATION},
      {SIGFPE, false, platform::EXCEPTION_INT_DIVIDE_BY_ZERO},
      {SIGILL, false, platform::EXCEPTION_ILLEGAL_INSTRUCTION},
      {SIGSEGV, true, platform::EXCEPTION_STACK_OVERFLOW},
      {SIGTERM, false, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::FaultCode(c.signal, c.overflow), c.code) << c.signal;
}

}  // namespace
