// The zmlrun command: a page file of a folder run as the engine serves it,
// with variables and inputs from the command line; a page that fails prints
// its error code and text, as plain text. The zeval command prints its
// errors as plain text too.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/command_output.h"
#include "tests/temp_dir.h"

namespace {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a command (zmlrun unless named) with the arguments (already quoted
// for the shell), after the shell text before (a change of folder and
// environment variables).
RunResult RunZmlrun(const testing_support::TempDir& dir, const std::string& arguments,
                  const char* program = FENNOR_ZMLRUN, const std::string& before = "") {
  const std::string err_file = dir / "stderr.txt";
  const std::string command = before + testing_support::ShellWord(program) + " " + arguments + " 2>" +
                              testing_support::ShellWord(err_file);
  RunResult outcome;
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
  RunResult ann = RunZmlrun(dir, dir / "hello.zml" + " who=Ann");
  EXPECT_EQ(ann.status, 0) << ann.err;
  EXPECT_EQ(ann.out, "Hello, Ann!\n3 for Ann\n$ stays\n");
  RunResult other = RunZmlrun(dir, dir / "hello.zml" + " 'who=<Bo>'");
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(other.out, "Hello, &lt;Bo&gt;!\nnot Ann\n$ stays\n");
}

// The page's variables are in its scope "var", as in a served page: inside
// a loop, whose own scope is the top one, they are reached by that name.
TEST(Zmlrun, ThePagesVariablesAreInItsScopeVar) {
  testing_support::TempDir dir("fennor_zmlrun_");
  testing_support::WriteFile(dir / "count.zml",
                             "${n = 0}<zrepeat count=\"3\">${var::n = var::n + 1}</zrepeat>$n ${var::who}");
  const RunResult counted = RunZmlrun(dir, dir / "count.zml" + " who=Ann");
  EXPECT_EQ(counted.status, 0) << counted.err;
  EXPECT_EQ(counted.out, "3 Ann");
}

// The page runs with the scopes of a served page: a value that reads as a
// number is one, in the page's scope and in input::, and request:: is
// there. --app names the application folder, below which the page has its
// path (a page outside it is refused).
TEST(Zmlrun, RunsAPageWithTheScopesOfAServedPage) {
  testing_support::TempDir dir("fennor_zmlrun_");
  std::filesystem::create_directories(dir / "app/public");
  testing_support::WriteFile(dir / "app/public/n.zml",
                             "<zif cond=\"n > 5\">big</zif>|${input::n + 1}|${input::half * 2}|${request::status}|"
                             "${input::who}");
  const RunResult served = RunZmlrun(dir, "--app " + dir / "app" + " " + dir / "app/public/n.zml" + " n=6 half=0.5 who=Ann");
  EXPECT_EQ(served.status, 0) << served.err;
  EXPECT_EQ(served.out, "big|7|1.0|200|Ann");
  EXPECT_EQ(RunZmlrun(dir, "--app " + dir / "app/public" + " " + dir / "app/n.zml").status, 2);
}

// Errors print as text, not as the HTML of an error page.
TEST(Zmlrun, ErrorsPrintAsText) {
  testing_support::TempDir dir("fennor_zmlrun_");
  testing_support::WriteFile(dir / "add.zml", "${1 + \"x\"}");
  const RunResult page = RunZmlrun(dir, dir / "add.zml");
  EXPECT_EQ(page.status, 1);
  EXPECT_NE(page.err.find("Cannot add number and string\n"), std::string::npos) << page.err;
  const RunResult expression = RunZmlrun(dir, "'1 + \"x\"'", FENNOR_ZEVAL);
  EXPECT_EQ(expression.status, 1);
  EXPECT_NE(expression.out.find(">> 1 + \"x\" <<"), std::string::npos) << expression.out;
  for (const std::string& text : {page.err, expression.out}) {
    for (const char* html : {"<br>", "<font", "&#34;", "&#39;"}) EXPECT_EQ(text.find(html), std::string::npos) << text;
  }
}

// The page reaches the database the registry configures for its
// application, as the example's service does: the example's registry, ODBC
// settings and application, the database made from its schema in the
// folder zmlrun runs in (the example's database path is relative to it).
TEST(Zmlrun, APagesQueryReadsTheApplicationsDatabase) {
  namespace fs = std::filesystem;
  testing_support::TempDir dir("fennor zmlrun ");
  const fs::path source = FENNOR_SOURCE_DIR "/examples";
  const fs::path examples = fs::path(dir / "examples");
  fs::create_directories(examples / "data");
  fs::copy(source / "app", examples / "app", fs::copy_options::recursive);
  const std::string database = testing_support::ShellWord(examples / "data/app.db");
  ASSERT_EQ(std::system(("sqlite3 " + database + " < " + testing_support::ShellWord(examples / "app/schema.sql") +
                         " && sqlite3 " + database +
                         " \"INSERT INTO imported VALUES ('a.txt', '2026-01-02 03:04:05', 0, 'abc'), "
                         "('b.txt', '2026-01-02 03:04:06', 1, 'defg')\"")
                            .c_str()),
            0);
  const std::string environment =
      "cd " + testing_support::ShellWord(dir.path()) +
      " && FENNOR_REGISTRY=" + testing_support::ShellWord((source / "registry.reg").string()) +
      " ODBCSYSINI=" + testing_support::ShellWord((source / "odbc").string()) +
      " ODBCINI=" + testing_support::ShellWord((source / "odbc/odbc.ini").string()) + " ";
  const RunResult index =
      RunZmlrun(dir, "--app examples/app examples/app/public/index.zml", FENNOR_ZMLRUN, environment);
  EXPECT_EQ(index.status, 0) << index.err;
  EXPECT_NE(index.out.find("<tr><td>a.txt</td><td>2026-01-02 03:04:05</td><td>0</td><td>3</td></tr>\n"
                           "<tr><td>b.txt</td><td>2026-01-02 03:04:06</td><td>1</td><td>4</td></tr>"),
            std::string::npos)
      << index.out;
}

TEST(Zmlrun, ABrokenPagePrintsItsCode) {
  testing_support::TempDir dir("fennor_zmlrun_");
  testing_support::WriteFile(dir / "broken.zml", "before\n<zif cond=\"true\">\nnever closed\n");
  const RunResult broken = RunZmlrun(dir, dir / "broken.zml");
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.out, "");
  EXPECT_EQ(broken.err.substr(0, 6), "H006: ") << broken.err;

  const RunResult missing = RunZmlrun(dir, dir / "missing.zml");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err.substr(0, 6), "H015: ") << missing.err;

  EXPECT_EQ(RunZmlrun(dir, "").status, 2);
  EXPECT_EQ(RunZmlrun(dir, dir / "broken.zml" + " novalue").status, 2);
}

}  // namespace
