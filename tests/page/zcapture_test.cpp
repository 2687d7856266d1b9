// zcapture through the page runner: the body's output goes into the target
// variable (a string, or a binary value when it holds a zero byte) and never
// into the response; an empty target drops it.
#include "common/page/zcapture.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/page/page_runner.h"

namespace {

using testing_support::PageRunner;
using namespace std::string_literals;

TEST(ZCaptureTest, TheBodyGoesIntoTheTargetOnly) {
  PageRunner runner;
  struct Case {
    std::string page;
    std::string outcome;
  } cases[] = {
      {"a<zcapture target='x'>hello ${1 + 1}</zcapture>b[${x}][${x == (string)x}]", "ab[hello 2][true]"},
      // A zero byte makes a binary value (compared with a string it fails).
      {"<zcapture target='x'>a\0b</zcapture>[${x == (binary)x}]"s, "[true]"},
      {"<zcapture target='x'>a\0b</zcapture>${x == 'a'}"s, "S004 Cannot logically compare binary and string"},
      // The target is interpolated and may name a scope.
      {"${t = 'page::y'}<zcapture target='${t}'>in</zcapture>[${page::y}]", "[in]"},
      {"a<zcapture target=''>dropped</zcapture>b", "ab"},
      {"<zcapture>dropped</zcapture>", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(runner.RunText(c.page).Outcome(), c.outcome) << c.page;
}

}  // namespace
