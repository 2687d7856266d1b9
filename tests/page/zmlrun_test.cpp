// The zmlrun command: a page file of a folder run as the engine serves it,
// with text variables from the command line; a page that fails prints its
// error code.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <string>

#include "tests/command_output.h"
#include "tests/temp_dir.h"

namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs zmlrun with the arguments (already quoted for the shell).
Outcome RunZmlrun(const testing_support::TempDir& dir, const std::string& arguments) {
  const std::string err_file = dir / "stderr.txt";
  const std::string command = testing_support::ShellWord(FENNOR_ZMLRUN) + " " + arguments + " 2>" + err_file;
  Outcome outcome;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return outcome;
  char buffer[4096];
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) outcome.out.append(buffer, got);
  const int status = ::pclose(pipe.release());
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.err = testing_support::ReadFile(err_file);
  return outcome;
}

TEST(Zmlrun, PrintsAPageWithItsExpressionsConditionsAndVariables) {
  testing_support::TempDir dir("fennor_zmlrun_");
  testing_support::WriteFile(dir / "hello.zml",
                             "Hello, $who!\n<zif cond=\"who == 'Ann'\">\n${1 + 2} for Ann\n<zelse>\nnot Ann\n"
                             "</zelse>\n</zif>\n\\$ stays\n");
  Outcome ann = RunZmlrun(dir, dir / "hello.zml" + " who=Ann");
  EXPECT_EQ(ann.status, 0) << ann.err;
  EXPECT_EQ(ann.out, "Hello, Ann!\n3 for Ann\n$ stays\n");
  Outcome other = RunZmlrun(dir, dir / "hello.zml" + " 'who=<Bo>'");
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(other.out, "Hello, &lt;Bo&gt;!\nnot Ann\n$ stays\n");
}

// The page's variables are in its scope "var", as in a served page: inside
// a loop, whose own scope is the top one, they are reached by that name.
TEST(Zmlrun, ThePagesVariablesAreInItsScopeVar) {
  testing_support::TempDir dir("fennor_zmlrun_");
  testing_support::WriteFile(dir / "count.zml",
                             "${n = 0}<zrepeat count=\"3\">${var::n = var::n + 1}</zrepeat>$n ${var::who}");
  const Outcome counted = RunZmlrun(dir, dir / "count.zml" + " who=Ann");
  EXPECT_EQ(counted.status, 0) << counted.err;
  EXPECT_EQ(counted.out, "3 Ann");
}

TEST(Zmlrun, ABrokenPagePrintsItsCode) {
  testing_support::TempDir dir("fennor_zmlrun_");
  testing_support::WriteFile(dir / "broken.zml", "before\n<zif cond=\"true\">\nnever closed\n");
  const Outcome broken = RunZmlrun(dir, dir / "broken.zml");
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.out, "");
  EXPECT_EQ(broken.err.substr(0, 6), "H006: ") << broken.err;

  const Outcome missing = RunZmlrun(dir, dir / "missing.zml");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err.substr(0, 6), "H015: ") << missing.err;

  EXPECT_EQ(RunZmlrun(dir, "").status, 2);
  EXPECT_EQ(RunZmlrun(dir, dir / "broken.zml" + " novalue").status, 2);
}

}  // namespace
