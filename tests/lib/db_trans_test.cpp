// The transaction and context built-ins on SQLite and PostgreSQL, as pages
// call them: commit, rollback and the error count of the current
// transaction, the description of its levels and of a context, query
// analysis and the column descriptions of the active SQL result.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <unistd.h>

#include "tests/lib/db_func_fixture.h"

namespace testing_support {
namespace {

using DbTransTest = DbFuncTest;

// Accepting gives a page's output followed, when an error was raised, by a blank and its code: "1
// D019" is the text 1 printed by the page and the error D019.
TEST_P(DbTransTest, CommitRollbackAndCountActOnTheCurrentTransaction) {
  struct Case {
    const char* page;
    const char* outcome;
  };
  // With no transaction open, commit and rollback answer false, the count is -1 and the list of
  // levels is empty; inside one, they answer true and the count starts at 0. The failing cases put
  // the bad call in an inner level that joins the outer transaction, so the outer level is still
  // there to print the count after the failure.
  const Case cases[] = {
      {"${db_commit()}|${db_rollback()}|${db_errorcount()}|${list2html(db_transinfo())}", "false|false|-1|<ul>\n</ul>\n"},
      {"<ztransaction>${db_commit()}|${db_rollback()}|${db_errorcount()}</ztransaction>", "true|true|0"},
      // An SQL failure is counted once; a context that no transaction
      // matches is not an SQL failure.
      {"<ztransaction><ztransaction use_current_transaction=\"true\">${db_execute('SELEC bad')}</ztransaction>"
       "${db_errorcount()}</ztransaction>",
       "1 D019"},
      {"<ztransaction><ztransaction use_current_transaction=\"true\">"
       "${db_execute('SELECT 1', [dbcontext => 'nosuch'])}</ztransaction>${db_errorcount()}</ztransaction>",
       "0 D015"},
      {"<ztransaction>${db_execute(\"UPDATE items SET name = 'c' WHERE id = 1\")}${db_commit()}"
       "${db_execute(\"UPDATE items SET name = 'r' WHERE id = 2\")}${db_rollback()}</ztransaction>",
       "1true1true"},
  };
  for (const Case& c : cases) EXPECT_EQ(Accepting(c.page), c.outcome) << c.page;
  // Of the cases above, the last alone writes to items. Its commit keeps the name c of record 1,
  // and its rollback takes back what came after that commit, so record 2 still has the name n2.
  EXPECT_EQ(CommittedName(1) + "," + CommittedName(2), "c,n2");
}

// A statement past its time-out is ended by the driver and counted once:
// one that ran to its end would leave no error. No bound on the time taken,
// which a busy machine could pass.
TEST_P(DbTransTest, ATimeOutEndsASlowStatement) {
  if (GetParam() == Backend::kSqlite) GTEST_SKIP() << "SQLite has no sleeping statement";
  // The sleep of 5 is well past the time-out of 1, so a time-out that had no effect would show as
  // a count of 0 without D019. The count is read in the outer level, which outlives the failed
  // inner one.
  EXPECT_EQ(Accepting("<ztransaction><ztransaction use_current_transaction=\"true\">"
                      "${db_execute('SELECT pg_sleep(5)', [timeout => 1])}</ztransaction>${db_errorcount()}"
                      "</ztransaction>"),
            "1 D019");
}

// The page lists the levels twice: first with the outer level alone, after an inner one has failed
// and closed, then from inside a second inner level. Differing query time-outs (7 outside, 9
// inside) tell the levels apart.
TEST_P(DbTransTest, TransinfoDescribesEveryLevelInnermostFirst) {
  const std::string info = Accepting(
      "<ztransaction querytimeout=\"7\"><ztransaction use_current_transaction=\"true\" querytimeout=\"9\">"
      "${db_execute('SELEC bad')}</ztransaction>${list2html(db_transinfo())}"
      "<ztransaction use_current_transaction=\"true\" querytimeout=\"9\">${list2html(db_transinfo())}"
      "</ztransaction></ztransaction>");
  // One match is one whole level, and its single group is the query time-out. The dot matches no
  // line break, so ".*\n" skips exactly one line. An errcount of 1 is demanded of each level,
  // including the inner one opened after the failure: the levels share the transaction's count. A
  // level with any other line out of shape does not match and is missing from the time-outs
  // collected below.
  const std::regex level(
      "<li>dbcontext = <i>\\(string\\)</i>appdb\n.*\n    <li>errcount = <i>\\(number\\)</i>1\n"
      "    <li>statement_count = <i>\\(number\\)</i>[0-9]+\n    <li>rows_affected = <i>\\(number\\)</i>0\n"
      "    <li>query_timeout = <i>\\(number\\)</i>([0-9]+)\n    <li>connection_id = <i>\\(number\\)</i>" +
      std::string(GetParam() == Backend::kSqlite ? "0" : "[1-9][0-9]*") + "\n"
      "    <li>started = <i>\\(datetime\\)</i>[-0-9: ]+\n    <li>last_use = <i>\\(datetime\\)</i>[-0-9: ]+\n"
      "    <li>dirty_list = <i>\\(list\\)</i>\n");
  std::string timeouts;
  // Matches come in the order of the text, so the joined time-outs also show the order of the
  // levels.
  for (auto it = std::sregex_iterator(info.begin(), info.end(), level); it != std::sregex_iterator(); ++it) {
    timeouts += (*it)[1].str() + ",";
  }
  // The first list gives "7,", the second "9,7," with the innermost level first.
  EXPECT_EQ(timeouts, "7,9,7,") << info;
}

// The server's number of the connection is the one the server gives its
// session (SQLite has none: 0); reading it leaves the transaction's pending
// work in place.
TEST_P(DbTransTest, TransinfoNamesTheServersConnectionAndKeepsPendingWork) {
  const char* pid = GetParam() == Backend::kSqlite ? "SELECT 0 AS pid" : "SELECT pg_backend_pid() AS pid";
  // The order matters: the update is still pending when db_transinfo runs, and the name is read
  // back in the same transaction before the commit. Had reading the connection number undone the
  // update, the old name would appear here. The assignment to info prints nothing, so the output
  // is the row count 1, the two connection numbers and "kepttrue", separated by bars.
  const std::string outcome = Accepting(
      std::string("<ztransaction>${db_execute(\"UPDATE items SET name = 'kept' WHERE id = 3\")}|") +
      "${info = db_transinfo()}${info[0].connection_id}|${db_execute('" + pid + "')[0].pid}|" +
      "${db_execute('SELECT name FROM items WHERE id = 3')[0].name}${db_commit()}</ztransaction>");
  std::smatch parts;
  // An assertion, since the groups read below are filled by a match alone.
  ASSERT_TRUE(std::regex_match(outcome, parts, std::regex("1\\|([0-9]+)\\|([0-9]+)\\|(.*)"))) << outcome;
  EXPECT_EQ(parts[1].str(), parts[2].str()) << outcome;
  // Checks both directions: 0 on SQLite, and anything but 0 on PostgreSQL.
  EXPECT_EQ(parts[1].str() == "0", GetParam() == Backend::kSqlite) << outcome;
  EXPECT_EQ(parts[3].str(), "kepttrue") << outcome;
  EXPECT_EQ(CommittedName(3), "kept");
}

TEST_P(DbTransTest, QueryrefsListsTheTablesOfAStatement) {
  struct Case {
    const char* page;
    const char* outcome;
  };
  // Tables are listed in the order of the text, without schema or brackets: [dbo].[Orders] becomes
  // Orders. A name inside an SQL comment (Hidden) is left out, and so is the table variable @t,
  // which leaves writes empty although the statement is an INSERT.
  const Case cases[] = {
      {"${list2html(db_queryrefs(\"SELECT * FROM [dbo].[Orders] o JOIN Items i ON i.o = o.id -- FROM Hidden\"))}",
       "<ul>\n  <li>reads = <i>(list)</i>\n  <ul>\n    <li><i>(string)</i>Orders\n    <li><i>(string)</i>Items\n  </ul>\n"
       "  <li>writes = <i>(list)</i>\n  <ul>\n  </ul>\n  <li>alters = <i>(list)</i>\n  <ul>\n  </ul>\n</ul>\n"},
      {"${list2html(db_queryrefs('INSERT INTO @t VALUES (1)'))}",
       "<ul>\n  <li>reads = <i>(list)</i>\n  <ul>\n  </ul>\n  <li>writes = <i>(list)</i>\n  <ul>\n  </ul>\n"
       "  <li>alters = <i>(list)</i>\n  <ul>\n  </ul>\n</ul>\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Accepting(c.page), c.outcome) << c.page;
}

TEST_P(DbTransTest, ColinfoDescribesTheActiveSqlResult) {
  struct Case {
    const char* page;
    const char* outcome;
  };
  // Columns are found by position from 0 or by name in any case. Position 2 of two columns and an
  // unknown name give nothing, hence the empty text between and after the bars. Without an
  // argument the result holds every column under its name ("id.table="). maxrepeat keeps the body
  // to one pass, as it would otherwise print again for further rows. Outside an SQL result the
  // call fails with S001.
  const Case cases[] = {
      {"<zsql query=\"SELECT id, name FROM items\" maxrepeat=\"1\">${list2query(db_colinfo(0))}|"
       "${list2query(db_colinfo(2))}|${list2query(db_colinfo('NAME'))}|${list2query(db_colinfo('nosuch'))}</zsql>",
       "table=&name=id&type=INTEGER&size=10||"
       "table=&name=name&type=VARCHAR%2840%29&size=40|"},
      {"<zsql query=\"SELECT id FROM items\" maxrepeat=\"1\">${list2query(db_colinfo())}</zsql>",
       "id.table=&id.name=id&id.type=INTEGER&id.size=10"},
      {"${db_colinfo()}", " S001"},
  };
  for (const Case& c : cases) EXPECT_EQ(Accepting(c.page), c.outcome) << c.page;
}

TEST_P(DbTransTest, ContextinfoAndFlushNameTheContext) {
  const std::string dbms = GetParam() == Backend::kSqlite ? "SQLite" : "PostgreSQL";
  struct Case {
    std::string page;
    std::string outcome;
  };
  // The case with an empty outcome is the one compared by pattern below, because its version and
  // connection counts vary. Flushing accepts APPDB for the context reported as appdb, so case does
  // not matter.
  const Case cases[] = {
      {"${db_dbms_name()}|<ztransaction>${db_dbms_name()}</ztransaction>", dbms + "|" + dbms},
      {"${list2query(db_contextinfo(''))}|${flush_db_context('')}|${flush_db_context('APPDB')}", ""},
      {"${flush_db_context('nosuch')}", " D015"},
      {"${db_contextinfo('nosuch')}", " D015"},
  };
  for (const Case& c : cases) {
    const std::string outcome = Accepting(c.page);
    if (!c.outcome.empty()) {
      EXPECT_EQ(outcome, c.outcome) << c.page;
      continue;
    }
    // The values are URL-encoded: the equals sign after DSN is %3D, and the version's class admits
    // no plain dot, just the characters of %2E. active_connections must be 0, as the page calls
    // this outside a transaction. The two trues at the end are the answers of the flushes.
    const std::regex shape("dbcontext=appdb&connstring=DSN%3D[^&]+&dbms_name=" + dbms +
                           "&dbms_version=[0-9%E]+&source=&schema=&username=&password=&query_timeout=60&"
                           "active_connections=0&idle_connections=[0-9]+&connection_limit=15&"
                           "supported_isolations=[0-9]+&default_isolation=[0-9]+&trans_init=&trans_exit=&conn_init=&"
                           "conn_exit=\\|true\\|true");
    EXPECT_TRUE(std::regex_match(outcome, shape)) << outcome;
  }
}

// A context's password shows only when the page asks for it: the one of
// its authentication setting and the one in its connection string. On
// PostgreSQL the user is a role of its own that logs in with the password.
TEST_P(DbTransTest, ContextinfoShowsAPasswordOnlyWhenAsked) {
  const bool postgres = GetParam() == Backend::kPostgres;
  // Roles belong to the whole PostgreSQL server, not to a schema, so the process number keeps test
  // processes running side by side from dropping each other's role.
  const std::string user = "ctxinfo_" + std::to_string(::getpid());
  // The text goes unescaped into an SQL literal, the "user:password" setting and the connection
  // string, so it must hold no quote, colon or semicolon.
  const std::string password = "Pw-7k!q";
  const std::string dsn = postgres ? kPostgresDsn : kSqliteDsn;
  if (postgres) {
    Sql({"DROP ROLE IF EXISTS " + user, "CREATE ROLE " + user + " LOGIN PASSWORD '" + password + "'"});
  }
  const std::string registry = registry_dir_ / "contexts.reg";
  const std::string source = "\"Database Source\"=\"" + dsn + "\"\n";
  // Both contexts have the same source and differ in the authentication setting alone, so what
  // nopwctx lacks can come from nothing else.
  WriteFile(registry, "Windows Registry Editor Version 5.00\n\n" +
                          ContextSection("authctx", source + "\"Database Authentication\"=\"" + user + ":" + password +
                                                        "\"\n") +
                          ContextSection("nopwctx", source));
  ::setenv("FENNOR_REGISTRY", registry.c_str(), 1);
  const std::string connection_string = "DSN=" + dsn + ";UID=" + user + ";PWD=" + password;
  ASSERT_TRUE(runner_.Engine().GetDBContext("strctx", connection_string.c_str(), false));

  struct Case {
    std::string call;
    std::string outcome;
  };
  // Each outcome is the type and value of the user, the same of the password, then the connection
  // string. A second argument of false acts like none. The password's mask has eight stars for
  // seven characters, so it is not one star for each. Without an authentication setting both
  // fields are undefined even when asked for, and the credentials of strctx stay in its connection
  // string, where PWD alone is masked.
  const Case cases[] = {
      {"db_contextinfo('authctx')", "string:" + user + "|string:********|"},
      {"db_contextinfo('authctx', false)", "string:" + user + "|string:********|"},
      {"db_contextinfo('authctx', true)", "string:" + user + "|string:" + password + "|"},
      {"db_contextinfo('nopwctx', true)", "undef:|undef:|"},
      {"db_contextinfo('strctx')", "undef:|undef:|DSN=" + dsn + ";UID=" + user + ";PWD=***"},
      {"db_contextinfo('strctx', true)", "undef:|undef:|" + connection_string},
  };
  for (const Case& c : cases) {
    // typeof is printed beside each value because an undefined value and an empty string would
    // otherwise look the same.
    const std::string page = "${info = " + c.call + "}${info.dbms_name}|" +
                             "${typeof(info.username)}:${info.username}|" +
                             "${typeof(info.password)}:${info.password}|${info.connstring}";
    const std::string dbms = postgres ? "PostgreSQL|" : "SQLite|";
    EXPECT_EQ(Accepting(page), dbms + c.outcome) << c.call;
  }
  if (postgres) Sql({"DROP ROLE IF EXISTS " + user});
}

// The suite is known by the alias DbTransTest, which must be the name used in the TEST_P lines
// above. Each test runs once for each backend, and GetParam selects what differs.
INSTANTIATE_TEST_SUITE_P(Backends, DbTransTest, ::testing::Values(Backend::kSqlite, Backend::kPostgres), BackendName);

}  // namespace
}  // namespace testing_support
