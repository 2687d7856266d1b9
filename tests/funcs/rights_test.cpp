// The access-model built-ins that need no database: makefullpath resolving
// page paths against the running page or a given base, never above the
// root; and the answers of an engine without rights or group tables.
#include <gtest/gtest.h>

#include <string>

#include "common/host/global.h"
#include "tests/page/page_runner.h"

namespace {

TEST(MakeFullPath, ResolvesAgainstThePageAndNeverLeavesTheRoot) {
  testing_support::PageRunner runner;
  const struct {
    const char* directory;
    const char* expression;
    const char* outcome;
  } cases[] = {
      {"/a/b/", "makefullpath('../x.zml')", "/a/x.zml"},
      {"/a/b/", "makefullpath('c/./d//e.zml')", "/a/b/c/d/e.zml"},
      {"/a/b/", "makefullpath('/')", ""},
      {"/a/b/", "makefullpath('./')", "/a/b"},
      {"/a/b/", "makefullpath('../../x')", "/x"},
      {"/a/b/", "makefullpath('../../../x')", "S030"},
      {"/a/b/", "makefullpath('/../../etc')", "S030"},
      {"/a/b/", "makefullpath('/x/../../etc')", "S030"},
      {"/", "makefullpath('../x.zml')", "S030"},
      {"/", "makefullpath('x.zml', '/q/r/s.zml')", "/q/r/x.zml"},
      {"/", "makefullpath('../../x', '/q/s.zml')", "S030"},
      {"/", "makefullpath('x.zml', 'q/s.zml')", "S030"},
      {"/", "makefullpath('/x.zml', 'q/s.zml')", "/x.zml"},
  };
  int pages = 0;
  for (const auto& c : cases) {
    // A page of its own for each case, in the case's directory.
    const std::string page = c.directory + std::to_string(++pages) + ".zml";
    runner.WriteFile(page, std::string("[${") + c.expression + "}]");
    const testing_support::PageRun run = runner.Run(page);
    const std::string outcome = run.exception ? run.Code() : run.output;
    EXPECT_EQ(outcome, run.exception ? std::string(c.outcome) : "[" + std::string(c.outcome) + "]")
        << page << " " << c.expression;
    if (run.exception) {
      EXPECT_FALSE(run.Param("relpath").empty()) << c.expression;
    }
  }
}

TEST(AccessWithoutTables, RightsAreUndefAndGroupsHaveNoMembers) {
  testing_support::PageRunner runner;
  const testing_support::PageRun run = runner.RunText(
      "[${typeof(path_access('/a'))}][${typeof(path_access('/a', 5, true))}][${typeof(rights_hash())}]"
      "[${group_members(7)}]");
  EXPECT_EQ(run.CodeOrOutput(), "[undef][undef][undef][]");
}

}  // namespace
