// Test helper for the suites that read texts as Windows-1252, the code page
// of data written for the original platform: CTest runs a suite whose name
// ends in "Cp1252Test" with FENNOR_ACP=1252 (cmake/FennorTestSuites.cmake);
// run by hand in a process of another ANSI code page, its cases are skipped.
#pragma once

#include <gtest/gtest.h>

#include "platform/codepage.h"

namespace testing_support {

// The fixture Base, whose cases run only when the ANSI code page is 1252.
template <class Base = ::testing::Test>
class CodePage1252 : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    if (codepage::AnsiCodePage() != 1252) GTEST_SKIP() << "runs with FENNOR_ACP=1252";
  }
};

}  // namespace testing_support
