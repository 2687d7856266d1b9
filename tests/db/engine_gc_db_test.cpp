// The housekeeping pass against a real default database context (SQLite):
// while two of its connections are handed out, neither log is flushed; and
// the database step collects the contexts' idle connections past their age
// at the engine time.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/host/querylog.h"
#include "common/host/reqlog.h"
#include "tests/base/recording_engine.h"
#include "tests/db/db_fixture.h"

namespace testing_support {
namespace {

class EngineGCDbTest : public DbTest {
 protected:
  GGlobal* MakeEngine() override { return new RecordingEngine; }

  void SetUp() override {
    DbTest::SetUp();
    UseRegistry(ContextSection("main", std::string("\"Database Source\"=\"") + kSqliteDsn + "\"\n"));
    global_->SetDefaultContextName("main");
    global_->SetRequestLog(std::make_unique<DBRequestLog>());
    global_->SetQueryLog(std::make_unique<DBQueryLog>());
  }

  // Whether a thorough pass flushed the log of the step's name.
  bool Flushed(const std::string& log) {
    auto& steps = static_cast<RecordingEngine&>(*global_).steps;
    steps.clear();
    global_->GC(true);
    return std::find(steps.begin(), steps.end(), log) != steps.end();
  }
};

TEST_F(EngineGCDbTest, ABusyDefaultContextSkipsBothLogFlushes) {
  refptr<GDBContext> context = global_->GetDBContext(nullptr, "", false);
  GDBConn* first = context->GetDBConn(nullptr, false, "");
  EXPECT_TRUE(Flushed("reqlog")) << "one connection out";
  EXPECT_TRUE(Flushed("querylog"));
  GDBConn* second = context->GetDBConn(nullptr, false, "");
  EXPECT_FALSE(Flushed("reqlog")) << "two connections out";
  EXPECT_FALSE(Flushed("querylog"));
  context->ReleaseDBConn(second, 1, false);
  EXPECT_TRUE(Flushed("reqlog"));
  context->ReleaseDBConn(first, 1, false);
}

TEST_F(EngineGCDbTest, TheDatabaseStepClosesStaleIdleConnections) {
  refptr<GDBContext> context = global_->GetDBContext(nullptr, "", false);
  context->ReleaseDBConn(context->GetDBConn(nullptr, false, ""), 1, false);
  ASSERT_EQ(1, context->GetIdleCount());
  global_->GC(true);
  EXPECT_EQ(1, context->GetIdleCount()) << "a fresh idle connection stays";
  global_->SetNow(global_->GetNow() + 24 * 3600);
  global_->GC(true);
  EXPECT_EQ(0, context->GetIdleCount()) << "one idle for a day is closed";
}

}  // namespace
}  // namespace testing_support
