// Pages on PostgreSQL, seen through a proxy that notes each round trip
// between the driver and the server. db_create_record and db_update_record
// with "commit" in a level of their own send only the check and the write
// (no savepoint before the write, no commit or rollback after it). A page
// whose statements only read sends them alone (no transaction begun, so
// none to roll back at its end); a page that writes begins a transaction
// with its first write and ends it as before. Reads in auto-commit run in
// a read-only session, the rest in a read-write one: a connection that
// turns from one to the other sends the switch (SET) once, before the
// statement that needs it. What the pages see stays as
// it was: the records written, nothing left by a failed write or without
// "commit", no transaction left open on the server, and the connection
// usable after.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fixture_process.h"
#include "tests/lib/db_func_fixture.h"

namespace testing_support {
namespace {

class DbRoundTripTest : public DbFuncTest {
 protected:
  void SetUp() override {
    DbFuncTest::SetUp();
    Sql({"DROP TABLE IF EXISTS trip_rec",
         "CREATE TABLE trip_rec (id integer primary key, name varchar(20) CHECK (name <> 'refused'))",
         "INSERT INTO trip_rec VALUES (1, 'a')", "DROP TABLE IF EXISTS trip_ident",
         "CREATE TABLE trip_ident (id serial primary key, name varchar(20))"});
    proxy_ = std::make_unique<FixtureProcess>("pg_roundtrips.py",
                                              std::vector<std::string>{std::getenv("FENNOR_PG_PORT"), log_});
    const std::string proxied = connection_string_ + ";Port=" + std::to_string(proxy_->port());
    ASSERT_TRUE(runner_.Engine().GetDBContext("viaproxy", proxied.c_str(), false));
  }

  // The round trips the page made through the proxy: for each, the first
  // words of the statements it sent, joined by "+" (for an extended query
  // without a statement text, the types of its messages); the trips
  // separated by blanks. The trip that gives a pooled connection its
  // statement time-out, once, on its first use by a page, is left out. The
  // page's outcome is set.
  std::string Trips(const std::string& page, std::string& outcome) {
    const size_t before = LogLines().size();
    outcome = Accepting("<zscope newscope='input'>" + page + "</zscope>");
    const std::vector<std::string> lines = LogLines();
    std::string trips;
    raw_.clear();
    for (size_t i = before; i < lines.size(); ++i) {
      raw_ += lines[i] + "\n";
      std::string text = lines[i].substr(2);
      std::string trip;
      if (lines[i][0] == 'S') {
        const size_t blank = text.find(' ');
        trip = text.substr(0, blank);
        text = text.substr(blank + 1);
        if (!text.empty()) trip.clear();
      }
      std::istringstream statements(text);
      for (std::string statement; std::getline(statements, statement, ';');) {
        std::istringstream words(statement);
        std::string word;
        if (words >> word) trip += (trip.empty() ? "" : "+") + word;
      }
      if (text.rfind("SET statement_timeout", 0) == 0) continue;
      trips += (trips.empty() ? "" : " ") + trip;
    }
    return trips;
  }

  // A page, the round trips it makes, its outcome and the names stored in
  // trip_rec (by id) that a connection of its own reads afterwards.
  struct PageCase {
    const char* name;
    std::string page;
    const char* trips;
    const char* outcome;
    const char* stored;
  };

  // Runs the pages in turn and checks each; after each page, no connection
  // is idle in a transaction that touched the test's table (the server is
  // shared with the suites running beside this one, whose connections may
  // be inside transactions of their own).
  void ExpectPages(const std::vector<PageCase>& cases) {
    std::string outcome;
    for (const PageCase& c : cases) {
      EXPECT_EQ(Trips(c.page, outcome), c.trips) << c.name << "\n" << raw_;
      EXPECT_EQ(outcome, c.outcome) << c.name;
      EXPECT_EQ(Committed("SELECT string_agg(name, ';' ORDER BY id) FROM " + Table("trip_rec")), c.stored) << c.name;
      EXPECT_EQ(Committed("SELECT count(DISTINCT a.pid) FROM pg_stat_activity a JOIN pg_locks l ON l.pid = a.pid "
                          "WHERE a.state LIKE 'idle in transaction%' AND l.relation = '" +
                          Table("trip_rec") + "'::regclass"),
                "0")
          << c.name;
    }
  }

  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::ifstream log(log_);
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
  }

  TempDir dir_{"fennor_roundtrips_"};
  std::string log_ = dir_.path() + "/trips.log";
  std::unique_ptr<FixtureProcess> proxy_;
  // The proxy's lines of the last page.
  std::string raw_;
};

// Each call in turn, its round trips, its outcome and the stored names.
TEST_P(DbRoundTripTest, ACommittingCallOfItsOwnSendsOnlyItsCheckAndItsWrite) {
  const std::string own = "dbcontext => 'viaproxy', use_current_transaction => false";
  const std::string committing = "[commit => true, " + own + "]";
  std::string outcome;
  // The first calls read the tables' columns.
  Trips("${input::rec = [id => 9, name => 'w']}${db_create_record('trip_rec', 'rec', " + committing + ")}", outcome);
  Trips("${input::rec = [name => 'h']}${db_create_record('trip_ident', 'rec', " + committing + ")}", outcome);
  ExpectPages({
      {"create", "${input::rec = [id => 10, name => 'x']}${db_create_record('trip_rec', 'rec', " + committing + ")}",
       "SET SELECT INSERT", "true", "a;w;x"},
      {"unchanged update",
       "${input::rec = [id => 1, name => 'a']}${db_update_record('trip_rec', 'rec', " + committing + ")}",
       "SELECT UPDATE", "true", "a;w;x"},
      {"changed update",
       "${input::rec = [id => 1, name => 'b']}${db_update_record('trip_rec', 'rec', " + committing + ")}",
       "SELECT UPDATE", "true", "b;w;x"},
      {"refused create",
       "${input::rec = [id => 11, name => 'refused']}${db_create_record('trip_rec', 'rec', " + committing + ")}",
       "SELECT INSERT", " D024", "b;w;x"},
      {"refused update",
       "${input::rec = [id => 1, name => 'refused']}${db_update_record('trip_rec', 'rec', " + committing + ")}",
       "SELECT UPDATE", " D024", "b;w;x"},
      {"create without commit",
       "${input::rec = [id => 12, name => 'y']}${db_create_record('trip_rec', 'rec', [" + own + "])}",
       "SET SELECT SET BEGIN SAVEPOINT INSERT ROLLBACK", "true D029", "b;w;x"},
      {"create reading its identity",
       "${input::rec = [name => 'i']}${db_create_record('trip_ident', 'rec', " + committing + ")}${input::rec.id}",
       "BEGIN SAVEPOINT INSERT RELEASE+SAVEPOINT+SELECT COMMIT", "true2", "b;w;x"},
      {"create after all",
       "${input::rec = [id => 13, name => 'z']}${db_create_record('trip_rec', 'rec', " + committing + ")}",
       "SELECT INSERT", "true", "b;w;x;z"},
  });
}

// Reads, writes and failures in turn, each with its round trips, its
// outcome and the stored names.
TEST_P(DbRoundTripTest, APageThatOnlyReadsLeavesNoTransactionToEnd) {
  const std::string query = "query=\"SELECT name FROM trip_rec ORDER BY id\">$name</zsql>";
  const std::string read = "<zsql dbcontext=\"viaproxy\" " + query;
  const std::string own = "dbcontext => 'viaproxy', use_current_transaction => false";
  const std::string insert = "INSERT INTO trip_rec SELECT 20, name || name FROM trip_rec WHERE id = 1";
  std::string outcome;
  // The first read describes the table's columns.
  Trips(read, outcome);
  ExpectPages({
      {"read", read, "SELECT", "a", "a"},
      {"read twice, then failed", read + read + "${db_execute('SELECT nosuch FROM trip_rec', [" + own + "])}",
       "SELECT SELECT SELECT", "aa D019", "a"},
      {"read at repeatable read",
       "${db_execute('SELECT name FROM trip_rec', [" + own + ", isolation => 'repeatable'])}",
       "SET SET BEGIN+SELECT ROLLBACK", "(record =&gt; (list)(name =&gt; (string)a))", "a"},
      {"read at read committed again, ending the transaction it began", read,
       "SET BEGIN+SELECT ROLLBACK", "a", "a"},
      {"read after it", read, "SET SELECT", "a", "a"},
      {"write without commit", "${db_execute('" + insert + "', [" + own + "])}", "SET BEGIN+INSERT ROLLBACK",
       "1 D029", "a"},
      {"read, write and a failed statement in one transaction",
       "<ztransaction dbcontext=\"viaproxy\"><zsql use_current_transaction=\"true\" dbcontext=\"viaproxy\" " +
           query + "${db_execute('" + insert + "')}${db_execute('SELECT nosuch FROM trip_rec')}</ztransaction>",
       "SET SELECT SET BEGIN+INSERT SAVEPOINT+SELECT ROLLBACK ROLLBACK", "a1 D019", "a"},
      {"committed write", "${db_execute('" + insert + "', [" + own + ", commit => true])}", "BEGIN+INSERT COMMIT",
       "1", "a;aa"},
      {"read after the write", read, "SET SELECT", "aaa", "a;aa"},
      {"read again", read, "SELECT", "aaa", "a;aa"},
  });
}

INSTANTIATE_TEST_SUITE_P(Backends, DbRoundTripTest, ::testing::Values(Backend::kPostgres), BackendName);

}  // namespace
}  // namespace testing_support
