// db_execute on SQLite and PostgreSQL, as pages call it: the rows and their
// names within maxrecords and startrow, the affected-row count, metadata,
// batches with several result sets (a start row carried across them), the
// tables a page depends on, the statement's own transaction that
// only "commit" keeps, and the error count of a surrounding transaction.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "common/base/tracer.h"
#include "common/host/thread.h"
#include "tests/lib/db_func_fixture.h"
#include "tests/scoped_value_limit.h"

namespace testing_support {
namespace {

using DbExecTest = DbFuncTest;

TEST_P(DbExecTest, RowsAreNamedAndCutByMaxrecordsAndStartrow) {
  struct Case {
    const char* call;
    const char* rows;
  };
  const Case cases[] = {
      {"db_execute('SELECT id FROM items ORDER BY id')",
       "record.id=1&record2.id=2&record3.id=3&record4.id=4&record5.id=5"},
      {"db_execute('SELECT id FROM items ORDER BY id', 2)", "record.id=1&record2.id=2"},
      {"db_execute('SELECT id FROM items ORDER BY id', 0)", ""},
      {"db_execute('SELECT id FROM items ORDER BY id', -1, 3)", "record.id=3&record2.id=4&record3.id=5"},
      {"db_execute('SELECT id FROM items ORDER BY id', 2, 0)", "record.id=1&record2.id=2"},
      {"db_execute('SELECT id FROM items ORDER BY id', 2, -5)", "record.id=1&record2.id=2"},
      {"db_execute('SELECT id FROM items ORDER BY id', -1, 9)", ""},
      {"db_execute('SELECT id FROM items ORDER BY id', [startrow => 4, maxrecords => 1])", "record.id=4"},
      {"db_execute('SELECT id, name FROM items WHERE id IN (2, 4) ORDER BY id', [rowname => 'name'])",
       "n2.id=2&n2.name=n2&n4.id=4&n4.name=n4"},
      {"db_execute('SELECT id FROM items WHERE id < 3 ORDER BY id', [rowname => 'nosuch'])",
       "record.id=1&record2.id=2"},
      {"db_execute('SELECT id FROM items WHERE id < 3 ORDER BY id', [rowname => pattern])", "x1.id=1&x2.id=2"},
  };
  PageInput input;
  input.variables = {{"pattern", "x${record.id}"}};
  for (const Case& c : cases) {
    EXPECT_EQ(runner_.RunText(std::string("${list2query(") + c.call + ")}", input).Outcome(), c.rows) << c.call;
  }
}

TEST_P(DbExecTest, StatementsWithoutRowsGiveTheirCount) {
  struct Case {
    const char* page;
    const char* outcome;
  };
  const Case cases[] = {
      {"${db_execute(' \t\r\n ')}", "0"},
      {"${db_execute('UPDATE items SET name = name WHERE id > 2', [commit => true])}", "3"},
  };
  for (const Case& c : cases) EXPECT_EQ(runner_.RunText(c.page).Outcome(), c.outcome) << c.page;
}

// The duration is the one figure that varies: it is checked for two
// decimals and then left out.
TEST_P(DbExecTest, MetadataDescribesColumnsRowsAndDuration) {
  struct Case {
    const char* call;
    const char* outcome;
  };
  // SQLite's driver describes a DECIMAL column as VARCHAR, PostgreSQL's as
  // NUMERIC with its scale.
  const std::string price =
      GetParam() == Backend::kSqlite
          ? "metadata.columns.price.type=VARCHAR%2810%29&metadata.columns.price.size=10&"
          : "metadata.columns.price.type=NUMERIC%2810%2C2%29&metadata.columns.price.size=10&"
            "metadata.columns.price.decimals=2&";
  const std::string rows =
      "metadata.columns.name.table=&metadata.columns.name.name=name&metadata.columns.name.type=VARCHAR%2840%29&"
      "metadata.columns.name.size=40&metadata.columns.price.table=&metadata.columns.price.name=price&" +
      price +
      "metadata.rows=2&metadata.duration=D&result.record.name=n1&result.record.price=1%2E25&"
      "result.record2.name=n2&result.record2.price=2%2E25";
  const Case cases[] = {
      {"db_execute('SELECT name, price FROM items WHERE id <= 2 ORDER BY id', [metadata => true])", rows.c_str()},
      {"db_execute(' \n ', [metadata => true])", "metadata.rows=0&metadata.duration=D&result=0"},
      {"db_execute('UPDATE items SET name = name WHERE id > 3', [metadata => true, commit => true])",
       "metadata.rows=2&metadata.duration=D&result=2"},
  };
  const std::regex duration("duration=[0-9]+%2E[0-9][0-9](&|$)");
  for (const Case& c : cases) {
    const std::string out = runner_.RunText(std::string("${list2query(") + c.call + ")}").Outcome();
    EXPECT_TRUE(std::regex_search(out, duration)) << out;
    EXPECT_EQ(std::regex_replace(out, duration, "duration=D$1"), c.outcome) << c.call;
  }
}

// PostgreSQL runs a batch as result sets of their own; SQLite's driver
// refuses a batch and runs none of it.
TEST_P(DbExecTest, MultipleGivesEveryResultSet) {
  const std::string outcome = Accepting(
      "${list2query(db_execute(\"UPDATE items SET name = 'u' WHERE id <= 2; "
      "SELECT id FROM items WHERE id <= 2 ORDER BY id\", [multiple => true, commit => true]))}");
  if (GetParam() == Backend::kSqlite) {
    EXPECT_EQ(outcome, " D019");
    EXPECT_EQ(CommittedName(1), "n1");
  } else {
    EXPECT_EQ(outcome, "result1=2&result2.record.id=1&result2.record2.id=2");
    EXPECT_EQ(CommittedName(1), "u");
  }
}

// A start row beyond the rows of a result set keeps the rest of its count
// for the next one: over (1, 2) and (10, 20, 30), start row 5 drops the two
// rows of the first set and two more, one of them of the second set.
TEST_P(DbExecTest, AStartRowBeyondAResultSetCarriesIntoTheNext) {
  const std::string outcome = Accepting(
      "${list2query(db_execute(\"SELECT v FROM (VALUES (1), (2)) AS a(v) ORDER BY v; "
      "SELECT v FROM (VALUES (10), (20), (30)) AS b(v) ORDER BY v\", [multiple => true, startrow => 5]))}");
  if (GetParam() == Backend::kSqlite) {
    EXPECT_EQ(outcome, " D019");
    // Its one result set: the start row within it, then past its end.
    EXPECT_EQ(Accepting("${list2query(db_execute('SELECT id FROM items ORDER BY id', "
                        "[multiple => true, startrow => 4]))}"),
              "result1.record.id=4&result1.record2.id=5");
    EXPECT_EQ(Accepting("${length(db_execute('SELECT id FROM items', [multiple => true, startrow => 9]).result1)}"),
              "0");
  } else {
    EXPECT_EQ(outcome, "result2.record.v=20&result2.record2.v=30");
  }
}

// A page that runs a query depends on the tables it reads, unless the call
// says autodependencies => false.
TEST_P(DbExecTest, AutodependenciesDecideWhetherThePageUsesTheTable) {
  const struct {
    const char* options;
    const char* uses;
  } cases[] = {
      {"[maxrecords => 1]", "items\n"},
      {"[autodependencies => true]", "items\n"},
      {"[autodependencies => false]", ""},
      {"[autodependencies => false, multiple => true]", ""},
  };
  int page_number = 0;
  for (const auto& c : cases) {
    const std::string name = "/exec" + std::to_string(++page_number) + ".zml";
    std::string outcome;
    const std::string page =
        std::string("${length(db_execute('SELECT id FROM items WHERE id = 1', ") + c.options + "))}";
    EXPECT_EQ(UsesOfGenerated(name, page, &outcome), c.uses) << c.options;
    EXPECT_EQ(outcome, "1") << c.options;
  }
}

// Outside a transaction the statement's change is undone when it ends,
// which D029 reports, unless "commit" keeps it.
TEST_P(DbExecTest, OnlyCommitKeepsAChangeMadeOutsideATransaction) {
  struct Case {
    const char* options;
    const char* outcome;
    const char* name;
  };
  const Case cases[] = {
      {"[commit => false]", "1 D029", "n1"},
      {"[commit => true]", "1", "z"},
  };
  for (const Case& c : cases) {
    Sql({"UPDATE items SET name = 'n1' WHERE id = 1"});
    EXPECT_EQ(Accepting(std::string("${db_execute(\"UPDATE items SET name = 'z' WHERE id = 1\", ") + c.options + ")}"),
              c.outcome);
    EXPECT_EQ(CommittedName(1), c.name) << c.options;
  }
}

// The rows are held whole: past the value size limit (lowered to 1 MiB;
// 9,000 rows of 128 bytes here) the call fails with W037, and maxrecords
// keeps the rows below it.
TEST_P(DbExecTest, RowsPastTheValueLimitFailAsTooLarge) {
  const testing_support::ScopedValueLimit limit;
  const std::string call =
      GetParam() == Backend::kSqlite
          ? "db_execute(\"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 9000) "
            "SELECT i, hex(zeroblob(64)) AS t FROM n\""
          : "db_execute(\"SELECT i, repeat('x', 128) AS t FROM generate_series(1, 9000) AS i ORDER BY i\"";
  struct Case {
    const char* more;
    const char* outcome;
  };
  const Case cases[] = {{")", " W037"}, {", 100)", "100|100"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Accepting("${r = " + call + c.more + "}${length(r)}|${r[99].i}"), c.outcome) << c.more;
  }
}

// Under per-part profiling each call's time is booked to the page part
// that made it, also when its statement fails; without it nothing is.
TEST_P(DbExecTest, ProfilingBooksEachCallToItsPagePart) {
  runner_.Engine().SetQpcFrequency(1'000'000);
  GThread* thread = GThread::Current(true);
  const std::string page =
      "<zif cond=\"true\">${db_execute('SELECT id FROM items', 1)}${db_execute('SELECT id FROM items', 1)}</zif>\n"
      "${db_execute('SELEC bad')}";
  struct Case {
    uint32_t options;
    const char* booked;  // the calls booked to the zif and to the page's own part
  };
  const Case cases[] = {{0, "-,-"}, {kTraceProfileParts, "2,1"}};
  for (const Case& c : cases) {
    runner_.Engine().SetTraceOptions(c.options);
    const std::string outcome = Accepting(page);
    EXPECT_EQ(outcome.substr(outcome.size() - 5), " D019") << outcome;
    runner_.Engine().SetTraceOptions(0);
    const std::string report = thread->PrintProfile().c_str();
    thread->DumpProfile(GStr());
    const auto count = [&report](const char* part) {
      std::smatch match;
      const std::regex row(std::string("\n\\.*[^\n]*, ") + part +
                           " in db_execute\\(\\) +[0-9.]+% +[0-9.]+ms +([0-9]+) ");
      return std::regex_search(report, match, row) ? match[1].str() : std::string("-");
    };
    EXPECT_EQ(count("zif on line 1") + "," + count("line 1"), c.booked) << report;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, DbExecTest, ::testing::Values(Backend::kSqlite, Backend::kPostgres), BackendName);

}  // namespace
}  // namespace testing_support
