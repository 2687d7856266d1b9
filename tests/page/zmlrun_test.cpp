// The zmlrun command: a page file of a folder run through the engine's
// request routine, with the query, the body and the answer the service
// would see; the errors the request recorded print as code and plain text.
// The zeval command prints its errors as plain text too.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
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

// The path of name in dir as one word of the shell.
std::string Word(const testing_support::TempDir& dir, const std::string& name) {
  return testing_support::ShellWord(dir / name);
}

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
                             "Hello, ${input::who}!\n<zif cond=\"input::who == 'Ann'\">\n${1 + 2} for Ann\n<zelse>\nnot Ann\n"
                             "</zelse>\n</zif>\n\\$ stays\n");
  RunResult ann = RunZmlrun(dir, Word(dir, "hello.zml") + " who=Ann");
  EXPECT_EQ(ann.status, 0) << ann.err;
  EXPECT_EQ(ann.out, "Hello, Ann!\n3 for Ann\n$ stays\n");
  RunResult other = RunZmlrun(dir, Word(dir, "hello.zml") + " 'who=<Bo>'");
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(other.out, "Hello, &lt;Bo&gt;!\nnot Ann\n$ stays\n");
}

// The page's variables are in its scope "var", as in a served page: inside
// a loop, whose own scope is the top one, they are reached by that name.
TEST(Zmlrun, ThePagesVariablesAreInItsScopeVar) {
  testing_support::TempDir dir("fennor_zmlrun_");
  testing_support::WriteFile(dir / "count.zml",
                             "${n = 0}<zrepeat count=\"3\">${var::n = var::n + 1}</zrepeat>$n ${input::who}");
  const RunResult counted = RunZmlrun(dir, Word(dir, "count.zml") + " who=Ann");
  EXPECT_EQ(counted.status, 0) << counted.err;
  EXPECT_EQ(counted.out, "3 Ann");
}

// The page runs with the scopes of a served page: each value is a text of
// input::, as a request's query gives it, and request:: is there. --app
// names the application folder, below which the page has its path (a page
// outside it is refused).
TEST(Zmlrun, RunsAPageWithTheScopesOfAServedPage) {
  testing_support::TempDir dir("fennor_zmlrun_");
  std::filesystem::create_directories(dir / "app/public");
  testing_support::WriteFile(dir / "app/public/n.zml",
                             "<zif cond=\"(number)input::n > 5\">big</zif>|${input::n}|${(number)input::half * 2}|${request::status}|"
                             "${input::who}");
  const RunResult served = RunZmlrun(dir, "--app " + Word(dir, "app") + " " + Word(dir, "app/public/n.zml") + " n=6 half=0.5 who=Ann");
  EXPECT_EQ(served.status, 0) << served.err;
  EXPECT_EQ(served.out, "big|6|1.0|200|Ann");
  EXPECT_EQ(RunZmlrun(dir, "--app " + Word(dir, "app/public") + " " + Word(dir, "app/n.zml")).status, 2);
}

// Errors print as text, not as the HTML of an error page.
TEST(Zmlrun, ErrorsPrintAsText) {
  testing_support::TempDir dir("fennor_zmlrun_");
  testing_support::WriteFile(dir / "add.zml", "${1 + \"x\"}");
  const RunResult page = RunZmlrun(dir, Word(dir, "add.zml"));
  EXPECT_EQ(page.status, 1);
  EXPECT_NE(page.err.find("Cannot add number and string\n"), std::string::npos) << page.err;
  const RunResult expression = RunZmlrun(dir, "'1 + \"x\"'", FENNOR_ZEVAL);
  EXPECT_EQ(expression.status, 1);
  EXPECT_NE(expression.out.find(">> 1 + \"x\" <<"), std::string::npos) << expression.out;
  for (const std::string& text : {page.err, expression.out}) {
    for (const char* html : {"<br>", "<font", "&#34;", "&#39;"}) EXPECT_EQ(text.find(html), std::string::npos) << text;
  }
}

// A copy of the example's application in dir's "examples/app" with its
// database made from its schema (holding rows, SQL values, when given), and
// the shell text that runs a command in dir with the example's registry and
// ODBC settings.
std::string ExampleApplication(const testing_support::TempDir& dir, const std::string& rows = "") {
  namespace fs = std::filesystem;
  const fs::path source = FENNOR_SOURCE_DIR "/examples";
  const fs::path examples = fs::path(dir / "examples");
  fs::create_directories(examples / "data");
  fs::copy(source / "app", examples / "app", fs::copy_options::recursive);
  const std::string database = testing_support::ShellWord(examples / "data/app.db");
  std::string make = "sqlite3 " + database + " < " + testing_support::ShellWord(examples / "app/schema.sql");
  if (!rows.empty()) make += " && sqlite3 " + database + " \"INSERT INTO imported VALUES " + rows + "\"";
  EXPECT_EQ(std::system(make.c_str()), 0);
  return "cd " + testing_support::ShellWord(dir.path()) +
         " && FENNOR_REGISTRY=" + testing_support::ShellWord((source / "registry.reg").string()) +
         " ODBCSYSINI=" + testing_support::ShellWord((source / "odbc").string()) +
         " ODBCINI=" + testing_support::ShellWord((source / "odbc/odbc.ini").string()) + " ";
}

// The page reaches the database the registry configures for its
// application, as the example's service does: the example's registry, ODBC
// settings and application, the database made from its schema in the
// folder zmlrun runs in (the example's database path is relative to it).
TEST(Zmlrun, APagesQueryReadsTheApplicationsDatabase) {
  testing_support::TempDir dir("fennor zmlrun ");
  const std::string environment = ExampleApplication(
      dir, "('a.txt', '2026-01-02 03:04:05', 0, 'abc'), ('b.txt', '2026-01-02 03:04:06', 1, 'defg')");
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
  const RunResult broken = RunZmlrun(dir, Word(dir, "broken.zml"));
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.out.find("<h1>500 Parse Error</h1>"), std::string::npos) << broken.out;
  EXPECT_EQ(broken.err.substr(0, 6), "H006: ") << broken.err;

  const RunResult missing = RunZmlrun(dir, Word(dir, "missing.zml"));
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err.substr(0, 6), "H015: ") << missing.err;

  EXPECT_EQ(RunZmlrun(dir, "").status, 2);
  EXPECT_EQ(RunZmlrun(dir, Word(dir, "broken.zml") + " novalue").status, 2);
}

// An error recorded inside a transaction counts as the service counts it:
// the error level is 3, the page's assertion on it fails, and the run
// exits with 1 after the errors. (Whether the output before the assertion
// went out before the error page depends on when it was flushed, as for
// the service.)
TEST(Zmlrun, AnErrorInsideATransactionIsCountedAsTheServiceCountsIt) {
  testing_support::TempDir dir("fennor zmlrun ");
  const std::string environment = ExampleApplication(dir);
  testing_support::WriteFile(dir / "examples/app/public/t.zml",
                             "a<ztransaction>b${input::r=[w=>1]}${db_create_record(\"nosuchtable\",\"r\")}c"
                             "</ztransaction>d ${request::errorlevel}"
                             "<zassert cond=\"request::errorlevel < 2\" msg=\"not saved at ${request::errorlevel}\"/>done");
  const RunResult run =
      RunZmlrun(dir, "--app examples/app examples/app/public/t.zml", FENNOR_ZMLRUN, environment);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out.find("done"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("D001: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Z002: Error Z002: Assert failed\nnot saved at 3\n"), std::string::npos) << run.err;
}

// --headers prints the status line and the headers the page answered with,
// then a blank line and the body; a status of 200 to 399 exits with 0, any
// other with 1.
TEST(Zmlrun, HeadersShowTheStatusAndTheExitFollowsIt) {
  testing_support::TempDir dir("fennor_zmlrun_");
  struct Case {
    const char* status_call;
    const char* status_line;
    int exit;
  };
  const Case cases[] = {
      {"", "HTTP/1.1 200 OK\r\n", 0},
      {"<zif cond=\"http_response('301 Moved')\"></zif>", "HTTP/1.1 301 Moved\r\n", 0},
      {"<zif cond=\"http_response('409 Conflict')\"></zif>", "HTTP/1.1 409 Conflict\r\n", 1},
      {"<zif cond=\"http_response('503 later')\"></zif>", "HTTP/1.1 503 later\r\n", 1},
  };
  for (const Case& c : cases) {
    testing_support::WriteFile(dir / "s.zml", std::string("<zif cond=\"http_setheader('X-Mark', 'm1')\"></zif>") +
                                                  c.status_call + "body");
    const RunResult run = RunZmlrun(dir, "--headers " + Word(dir, "s.zml"));
    EXPECT_EQ(run.status, c.exit) << c.status_call << run.err;
    EXPECT_EQ(run.out.substr(0, std::strlen(c.status_line)), c.status_line) << run.out;
    const size_t head_end = run.out.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\r\nX-Mark: m1\r\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.substr(head_end + 4, 4), "body") << run.out;
    const RunResult plain = RunZmlrun(dir, Word(dir, "s.zml"));
    EXPECT_EQ(plain.out.substr(0, 4), "body") << plain.out;
  }
}

// A body from a file or from standard input is the request's POST body
// with its content type; a form body fills input::. Without a body the
// request is a POST of none, as the service sends an empty file.
TEST(Zmlrun, ABodyIsPostedWithItsContentType) {
  testing_support::TempDir dir("fennor_zmlrun_");
  testing_support::WriteFile(dir / "p.zml",
                             "${request::method}|${request::content_type}|${(string)request::post_data}|"
                             "${input::b}");
  testing_support::WriteFile(dir / "body.txt", "a=1&b=x%20y");
  struct Case {
    std::string before;
    std::string arguments;
    const char* out;
  };
  const std::string file = "--body " + Word(dir, "body.txt");
  const Case cases[] = {
      {"", file + " --type text/plain", "POST|text/plain|a=1&amp;b=x%20y|"},
      {"", file + " --type application/x-www-form-urlencoded", "POST|application/x-www-form-urlencoded|a=1&amp;b=x%20y|x y"},
      {"printf 'from stdin' | ", "--body - --type text/csv", "POST|text/csv|from stdin|"},
      {"", "", "POST|||"},
  };
  for (const Case& c : cases) {
    const RunResult run = RunZmlrun(dir, c.arguments + " " + Word(dir, "p.zml"), FENNOR_ZMLRUN, c.before);
    EXPECT_EQ(run.status, 0) << c.arguments << run.err;
    EXPECT_EQ(run.out, c.out) << c.arguments;
  }
  EXPECT_EQ(RunZmlrun(dir, "--body " + Word(dir, "none.txt") + " " + Word(dir, "p.zml")).status, 2);
}

// The page sees what the service gives a page of the application: the
// application's parameters from the registry, the request's path, the
// client (the service's own address), a POST, and the body's length and
// what was read of it whichever the page asks for first.
TEST(Zmlrun, ThePageSeesWhatTheServiceGivesIt) {
  testing_support::TempDir dir("fennor zmlrun ");
  const std::string environment = ExampleApplication(dir);
  testing_support::WriteFile(dir / "examples/app/public/seen.zml",
                             "${param::server_abuse_limit}|${request::path}|${request::remote_host}|"
                             "${request::method}|${request::post_data_read}|${request::post_data_length}|"
                             "${length(request::post_data)}");
  testing_support::WriteFile(dir / "body.bin", std::string(100000, 'b'));
  const RunResult run = RunZmlrun(dir, "--body body.bin --type text/plain --app examples/app examples/app/public/seen.zml",
                                  FENNOR_ZMLRUN, environment);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "1000/60|/public/seen.zml|127.0.0.1|POST|100000|100000|100000");
}

// The exit status and the status line follow the service's answer: a page
// that records only a warning answers 200 and exits 0 (its errors still
// print); a failed page's status line carries the error the service logs,
// and it exits 1.
TEST(Zmlrun, TheExitAndTheStatusLineFollowTheServicesAnswer) {
  testing_support::TempDir dir("fennor_zmlrun_");
  struct Case {
    const char* page;
    const char* status_line;
    const char* error;
    int exit;
  };
  const Case cases[] = {
      {"<zassert cond=\"false\" severity=\"warning\" msg=\"only a warning\"/>written", "HTTP/1.1 200 OK\r\n",
       "Z005: Error Z005: Warning\nonly a warning\n", 0},
      {"${1 + 'x'}",
       "HTTP/1.1 500 S004 Expression error: Expression error in /f.zml:1: Cannot add number and string\r\n",
       "S004: Error S004: Expression error\n", 1},
  };
  for (const Case& c : cases) {
    testing_support::WriteFile(dir / "f.zml", c.page);
    const RunResult run = RunZmlrun(dir, "--headers " + Word(dir, "f.zml"));
    EXPECT_EQ(run.status, c.exit) << c.page << run.err;
    EXPECT_EQ(run.out.substr(0, std::strlen(c.status_line)), c.status_line) << run.out;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
  }
}

// A body over the 64 MB an internal URL takes is answered 413 with the
// service's reason, read no further and the page not run, from a file and
// from standard input alike.
TEST(Zmlrun, ABodyOverTheLimitIsAnswered413AndThePageDoesNotRun) {
  testing_support::TempDir dir("fennor zmlrun ");
  testing_support::WriteFile(dir / "p.zml", "ran");
  {
    std::ofstream out(dir / "large.bin", std::ios::binary);
    out.seekp((64 << 20) + 1);
    out << 'x';
  }
  struct Case {
    std::string before;
    std::string body;
    const char* name;
  };
  const Case cases[] = {
      {"", Word(dir, "large.bin"), "large.bin"},
      {"head -c 67108865 /dev/zero | ", "-", "standard input"},
  };
  for (const Case& c : cases) {
    const RunResult run = RunZmlrun(dir, "--headers --body " + c.body + " " + Word(dir, "p.zml"), FENNOR_ZMLRUN, c.before);
    EXPECT_EQ(run.status, 1) << c.name << run.err;
    EXPECT_EQ(run.out, std::string("HTTP/1.1 413 ") + c.name +
                           " is larger than 64 MB, the most a file sent to an internal URL may hold\r\n\r\n");
  }
}

// A bad call names the word that is wrong and exits 2, whatever the place
// of an option: an unknown option, an option without its value, a type
// without a body, a folder as the body; zeval refuses an unknown option as
// well.
TEST(Zmlrun, ABadCallNamesTheWrongWordAndExits2) {
  testing_support::TempDir dir("fennor zmlrun ");
  testing_support::WriteFile(dir / "p.zml", "page");
  std::filesystem::create_directories(dir / "folder");
  struct Case {
    std::string arguments;
    const char* program;
    const char* said;
  };
  const std::string page = Word(dir, "p.zml");
  const Case cases[] = {
      {"--bogus x " + page, FENNOR_ZMLRUN, "zmlrun: unknown option '--bogus'\n"},
      {page + " --app", FENNOR_ZMLRUN, "zmlrun: --app needs a value\n"},
      {page + " --headers=1", FENNOR_ZMLRUN, "zmlrun: unknown option '--headers=1'\n"},
      {"--type text/plain " + page, FENNOR_ZMLRUN, "zmlrun: --type names the type of a body: give the body with --body\n"},
      {"--body " + Word(dir, "folder") + " " + page, FENNOR_ZMLRUN, "is a folder, not a file\n"},
      {"--bogus 1", FENNOR_ZEVAL, "zeval: unknown option '--bogus'\n"},
  };
  for (const Case& c : cases) {
    const RunResult run = RunZmlrun(dir, c.arguments, c.program);
    EXPECT_EQ(run.status, 2) << c.arguments;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << c.arguments << ": " << run.err;
    EXPECT_EQ(run.out, "") << c.arguments;
  }
  // An option after the page is an option.
  const RunResult after = RunZmlrun(dir, page + " --headers");
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out.substr(0, 17), "HTTP/1.1 200 OK\r\n") << after.out;
}

// --help prints each command's usage on standard output; zeval's errors
// name the argument that failed.
TEST(Zmlrun, HelpPrintsTheUsageAndZevalErrorsNameTheArgument) {
  testing_support::TempDir dir("fennor_zmlrun_");
  for (const char* program : {FENNOR_ZMLRUN, FENNOR_ZEVAL}) {
    const RunResult help = RunZmlrun(dir, "--help", program);
    EXPECT_EQ(help.status, 0) << program;
    EXPECT_EQ(help.out.substr(0, 7), "usage: ") << help.out;
  }
  const RunResult main_expression = RunZmlrun(dir, "'1 + \"x\"'", FENNOR_ZEVAL);
  EXPECT_NE(main_expression.out.find("Expression at zeval argument 1:"), std::string::npos) << main_expression.out;
  const RunResult assignment = RunZmlrun(dir, "n \"n=1 + 'x'\"", FENNOR_ZEVAL);
  EXPECT_NE(assignment.err.find("Expression at zeval argument 2:"), std::string::npos) << assignment.err;
}

// Without the database contexts (no registry for the application), a
// transaction fails as a query does: with D015, naming the context.
TEST(Zmlrun, ATransactionWithoutItsContextFailsAsAQueryDoes) {
  testing_support::TempDir dir("fennor_zmlrun_");
  for (const char* page : {"<ztransaction>x</ztransaction>", "<zsql query=\"SELECT 1\">x</zsql>"}) {
    testing_support::WriteFile(dir / "d.zml", page);
    const RunResult run =
        RunZmlrun(dir, Word(dir, "d.zml"), FENNOR_ZMLRUN, "FENNOR_REGISTRY=" + Word(dir, "none.reg") + " ");
    EXPECT_EQ(run.status, 1) << page;
    EXPECT_EQ(run.err.substr(0, 6), "D015: ") << page << run.err;
    EXPECT_NE(run.err.find("The database context '' is not valid"), std::string::npos) << run.err;
  }
}

}  // namespace
