// Expansion of %NAME% references from the environment.
#include "platform/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace platform {
namespace {

// Runs a table of texts through ExpandEnvironmentText, then checks truncation in the buffer form.
// Names match without regard to case, and the percent sign closing an unknown name may open the
// next.
TEST(ExpandEnvironmentTest, NamesAreReplacedAndUnknownOnesKept) {
  ::setenv("FENNOR_EXPAND_ONE", "1", 1);
  ::setenv("FENNOR_EXPAND_TWO", "two", 1);
  // PATH must be set, as a std::string cannot be built from null.
  const std::string path = std::getenv("PATH");
  struct Case {
    const char* text;
    std::string expanded;
  } cases[] = {
      {"%PATH%", path},
      {"x%PATH%y", "x" + path + "y"},
      {"%fennor_expand_one%", "1"},
      {"%FENNOR_EXPAND_ONE%%FENNOR_EXPAND_TWO%", "1two"},
      {"%FENNOR_NO_SUCH_NAME%", "%FENNOR_NO_SUCH_NAME%"},
      {"%FENNOR_NO_SUCH_NAME%FENNOR_EXPAND_ONE%", "%FENNOR_NO_SUCH_NAME1"},
      {"100%", "100%"},
      {"a%%b", "a%%b"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ExpandEnvironmentText(c.text), c.expanded) << c.text;

  char buffer[4];
  // "two-x" needs 5 characters plus the terminator, so 6 is returned though only "two" fits.
  EXPECT_EQ(ExpandEnvironmentStrings("%FENNOR_EXPAND_TWO%-x", buffer, sizeof buffer), 6u);
  EXPECT_STREQ(buffer, "two");
  ::unsetenv("FENNOR_EXPAND_ONE");
  ::unsetenv("FENNOR_EXPAND_TWO");
}

}  // namespace
}  // namespace platform
