// A test fixture with a live engine object whose error log goes to a file
// in a private temporary folder, so tests can count the lines the engine logs.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/base/errmsg.h"
#include "common/base/errorlog.h"
#include "common/base/exceptions.h"
#include "common/host/global.h"
#include "tests/gstr_print.h"
#include "common/host/thread.h"
#include "tests/fresh_error_log.h"
#include "tests/temp_dir.h"

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartEngine();
    ASSERT_EQ(GThread::Current(true)->GetExceptionCount(), 0);
  }

  void TearDown() override {
    EXPECT_EQ(GThread::Current(true)->GetExceptionCount(), 0) << "live exceptions left on the thread";
    global_.reset();
  }

  // Makes the engine object anew (the old one goes first). A halted engine
  // keeps its first report, so a test that fails the engine more than once
  // starts each case on a fresh one.
  void StartEngine() {
    global_.reset();
    global_ = MakeEngine();
    global_->SetErrorLogSetting(log_path_.c_str());
    // The log file is new: a text an earlier test logged last is no repeat.
    GLog::ForgetLastLoggedForTest();
    global_->SetSleepFunction([this](int ms) { slept_ms_ += ms; });
  }

  // The engine object the fixture runs; tests of a recording engine give
  // their own.
  virtual GGlobal* MakeEngine() { return new GGlobal(nullptr, "test"); }

  std::string ErrorLog() const { return testing_support::ReadFile(log_path_); }

  // Entries in the error log: each begins with "[" at the start of a line
  // followed by the "Exception in thread" report.
  int LoggedReports() const {
    const std::string log = ErrorLog();
    int count = 0;
    for (size_t pos = log.find("Exception in thread"); pos != std::string::npos;
         pos = log.find("Exception in thread", pos + 1)) {
      ++count;
    }
    return count;
  }

  testing_support::TempDir log_dir_{"fennor_errlog_"};
  const std::string log_path_ = log_dir_ / "error.log";
  refptr<GGlobal> global_;
  int slept_ms_ = 0;
};

// The message of a caught engine exception, handled and released; null (and
// a test failure) when call throws nothing.
inline refptr<GErrMsg> CaughtMessage(const std::function<void()>& call) {
  try {
    call();
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
    return e->GetMessage();
  }
  ADD_FAILURE() << "no exception";
  return nullptr;
}
