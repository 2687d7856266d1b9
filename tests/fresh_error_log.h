// Each test of a binary that includes this header starts with no text
// logged last: the error log's repeat check (a text logged again within 5 s
// is left out) lives for the process, so a text the test before logged last
// would be missing from this test's fresh log, in some orders of the tests
// only. The fixtures that start engines include it.
#pragma once

#include <gtest/gtest.h>

#include "common/base/errorlog.h"

namespace testing_support {

// Forgets the text logged last as each test starts.
class ForgetLastLoggedListener : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override { GLog::ForgetLastLoggedForTest(); }
};

// Registers the listener once per program, before GoogleTest runs a test.
inline const bool kForgetLastLoggedRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ForgetLastLoggedListener);
  return true;
}();

}  // namespace testing_support
