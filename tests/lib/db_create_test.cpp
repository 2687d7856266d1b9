// db_create_record on SQLite and PostgreSQL: generated keys handed back as
// numbers, a key taken by another connection skipped, version numbers,
// identity keys read through the dialect rows, the statement's own
// transaction that only "commit" keeps, refused duplicates and SQL failures
// that name the function and the table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/db/dbconn.h"
#include "common/db/dbcontext.h"
#include "tests/lib/db_func_fixture.h"

namespace testing_support {
namespace {

class DbCreateTest : public DbFuncTest {
 protected:
  // A page run inside the input scope, whose errors the request accepts.
  std::string InInput(const std::string& body) { return Accepting("<zscope newscope='input'>" + body + "</zscope>"); }
};

TEST_P(DbCreateTest, GeneratedKeysAreTheNextFreeNumber) {
  Sql({"DROP TABLE IF EXISTS crt_keys", "CREATE TABLE crt_keys (id integer primary key, title varchar(40))",
       "INSERT INTO crt_keys VALUES (3, 'x')"});
  // The key comes back as a number: adding 1 adds.
  EXPECT_EQ(InInput("${input::rec = [title => 'a']}${db_create_record('crt_keys', 'rec', [commit => true])}"
                    "/${input::rec.id + 1}"),
            "true/5");
  EXPECT_EQ(Committed("SELECT title FROM " + Table("crt_keys") + " WHERE id = 4"), "a");
  // Rows written past the cached highest key by another connection are
  // skipped, not collided with.
  Sql({"INSERT INTO crt_keys VALUES (5, 'other')", "INSERT INTO crt_keys VALUES (6, 'other')"});
  EXPECT_EQ(InInput("${input::rec = [title => 'b']}${db_create_record('crt_keys', 'rec', [commit => true])}"
                    "/${input::rec.id}"),
            "true/7");
  EXPECT_EQ(Committed("SELECT title FROM " + Table("crt_keys") + " WHERE id = 7"), "b");
}

// Columns whose names differ in a letter beyond ASCII each take their own
// value, and db_colinfo finds each by its name: in UTF-8 the second bytes
// of Ê/Ú and К/Њ are bytes the Windows-1252 case table pairs, and no
// column stands in for the other.
TEST_P(DbCreateTest, ColumnsThatDifferInALetterTakeTheirOwnValues) {
  Sql({"DROP TABLE IF EXISTS crt_letters",
       "CREATE TABLE crt_letters (id integer primary key, \"Ê\" varchar(10), \"Ú\" varchar(10), \"К\" varchar(10), "
       "\"Њ\" varchar(10))"});
  EXPECT_EQ(InInput("${input::rec = ['Ú' => 'u', 'Ê' => 'e', 'Њ' => 'nj', 'К' => 'k']}"
                    "${db_create_record('crt_letters', 'rec', [commit => true])}"),
            "true");
  EXPECT_EQ(Committed("SELECT \"Ê\" || '/' || \"Ú\" || '/' || \"К\" || '/' || \"Њ\" FROM " + Table("crt_letters")),
            "e/u/k/nj");
  EXPECT_EQ(Accepting("<zsql query='SELECT \"Ú\", \"Ê\", \"Њ\", \"К\" FROM crt_letters'>"
                      "${(db_colinfo('Ê'))['name']}${(db_colinfo('Ú'))['name']}${(db_colinfo('К'))['name']}"
                      "${(db_colinfo('Њ'))['name']}</zsql>"),
            "ÊÚКЊ");
}

// A key another connection took after the cache was filled is traced
// before the next free one is used.
TEST_P(DbCreateTest, AKeyFoundInUseIsTracedAndSkipped) {
  Sql({"DROP TABLE IF EXISTS crt_taken", "CREATE TABLE crt_taken (id integer primary key, title varchar(200))",
       "INSERT INTO crt_taken VALUES (1, 'x')"});
  EXPECT_EQ(InInput("${input::rec = [title => 'a']}${db_create_record('crt_taken', 'rec', [commit => true])}"
                    "/${input::rec.id}"),
            "true/2");
  Sql({"INSERT INTO crt_taken VALUES (3, 'other')"});
  const std::string title(150, 't');
  const std::string trace = Traced("<zscope newscope='input'>${input::rec = [title => '" + title +
                                   "']}${db_create_record('crt_taken', 'rec', [commit => true])}/${input::rec.id}"
                                   "</zscope>");
  EXPECT_NE(trace.find("Highest ID is already in use - flushing cached value before retrying..\n"), std::string::npos)
      << trace;
  // A text longer than 100 bytes is traced by its first 100.
  EXPECT_NE(trace.find("Field 'title' value: '" + title.substr(0, 100) + "' (truncated to 100 chars)\n"),
            std::string::npos)
      << trace;
  EXPECT_EQ(trace.substr(trace.size() - 6), "true/4");
  EXPECT_EQ(Committed("SELECT length(title) FROM " + Table("crt_taken") + " WHERE id = 4"), "150");
}

// The frame before the columns are walked: "really" false returns before
// the table is looked up (for each record-source function), a base name without a scope reads the input
// scope, a source that is no list or hash is refused naming the base name,
// "strict" refuses members that are no columns, and of two values that do
// not read as their type only the first is raised.
TEST_P(DbCreateTest, TheFrameFindsTheRecordSourceOrRefusesIt) {
  Sql({"DROP TABLE IF EXISTS crt_frame", "CREATE TABLE crt_frame (id integer primary key, a integer, b integer)"});
  const struct {
    const char* page;
    const char* outcome;  // the output, or the code of the error raised
    const char* param;    // a parameter of that error
    const char* value;
  } cases[] = {
      {"${db_create_record('crt_nosuch', 'rec', false)}", "true", "", ""},
      {"${db_update_record('crt_nosuch', 'rec', false)}", "true", "", ""},
      {"${db_delete_single_record('crt_nosuch', 'rec', false)}", "true", "", ""},
      {"${db_create_record('crt_nosuch', 'rec', [really => false, always_true => false])}", "false", "", ""},
      {"${input::rec = [id => 1, a => 1]}${outer::rec = [id => 9, a => 9]}"
       "${db_create_record('crt_frame', 'rec', [commit => true])}",
       "true", "", ""},
      {"${input::rec = [id => 8, a => 8]}${outer::rec = [id => 2, a => 2]}"
       "${db_create_record('crt_frame', 'outer::rec', [commit => true])}",
       "true", "", ""},
      {"${input::s = 'x'}${db_create_record('crt_frame', 's')}", "D003", "basename", "input::s"},
      {"${input::n = 5}${db_create_record('crt_frame', 'n')}", "D003", "basename", "input::n"},
      {"${db_create_record('crt_frame', 'crt_unset')}", "D003", "basename", "input::crt_unset"},
      {"${db_create_record('crt_frame', [a => 1, nosuch => 2, b2 => 3], [strict => true])}", "D037", "fields",
       "nosuch, b2"},
      {"${input::h = json_decode('{\"a\":1,\"nosuch\":2}', true)}"
       "${db_create_record('crt_frame', input::h, [strict => true])}",
       "D037", "fields", "nosuch"},
      {"${input::h = json_decode('{\"id\":3,\"a\":3}', true)}"
       "${db_create_record('crt_frame', input::h, [strict => true, commit => true])}",
       "true", "", ""},
      {"${db_create_record('crt_frame', [id => 4, a => 'x', b => 'y'])}", "D007", "field", "a"},
  };
  for (const auto& c : cases) {
    const PageRun run =
        runner_.RunText(std::string("<zscope newscope='outer'><zscope newscope='input'>") + c.page + "</zscope></zscope>");
    EXPECT_EQ(run.CodeOrOutput(), c.outcome) << c.page;
    if (*c.param) {
      EXPECT_EQ(run.Param(c.param), c.value) << c.page;
    }
  }
  EXPECT_EQ(Committed("SELECT COUNT(*) FROM " + Table("crt_frame")), "3");
  EXPECT_EQ(Committed("SELECT SUM(a) FROM " + Table("crt_frame") + " WHERE id = a AND id IN (1, 2, 3)"), "6");
}

TEST_P(DbCreateTest, VersionColumnsKeepOnlyDigits) {
  Sql({"DROP TABLE IF EXISTS crt_ver", "CREATE TABLE crt_ver (id integer primary key, _ver integer)"});
  const struct {
    const char* members;
    const char* version;
  } cases[] = {{"id => 1", "1"}, {"id => 2, _ver => '7'", "7"}, {"id => 3, _ver => '7a'", "1"}};
  for (const auto& c : cases) {
    EXPECT_EQ(InInput(std::string("${input::rec = [") + c.members +
                      "]}${db_create_record('crt_ver', 'rec', [commit => true])}/${input::rec._ver}"),
              std::string("true/") + c.version)
        << c.members;
  }
  EXPECT_EQ(Committed("SELECT _ver FROM " + Table("crt_ver") + " WHERE id = 2"), "7");
  EXPECT_EQ(Committed("SELECT _ver FROM " + Table("crt_ver") + " WHERE id = 3"), "1");
}

// Records of one shape (every value a parameter) give one INSERT text:
// the connection prepares it once, keeps it and runs it again without a
// prepare, and every record is stored with its own values.
TEST_P(DbCreateTest, RecordsOfOneShapeReuseTheKeptInsert) {
  Sql({"DROP TABLE IF EXISTS crt_kept", "CREATE TABLE crt_kept (code varchar(10) primary key, title varchar(20))"});
  std::string page = "<ztransaction>";
  for (const char* code : {"a", "b", "c", "d"}) {
    page += std::string("${db_create_record('crt_kept', [code => '") + code + "', title => 't" + code + "'])}";
  }
  EXPECT_EQ(Accepting(page + "${db_commit()}</ztransaction>"), "truetruetruetruetrue");
  EXPECT_EQ(Committed("SELECT COUNT(*) FROM " + Table("crt_kept") + " WHERE title = 't' || code"), "4");
  const refptr<GDBContext> context = runner_.Engine().GetDBContext(nullptr, connection_string_.c_str(), false);
  // The pool's idle connections, the page's among them: run directly the
  // first time, prepared the second, reused after.
  std::vector<GDBConn*> idle;
  size_t reuses = 0;
  for (int k = context->GetIdleCount(); k > 0; --k) {
    idle.push_back(context->GetDBConn(nullptr, false, ""));
    reuses += idle.back()->GetStatementCache().GetReuseCount();
  }
  for (GDBConn* connection : idle) context->ReleaseDBConn(connection, -1, false);
  EXPECT_EQ(reuses, 2u) << idle.size() << " idle connections";
}

// Outside a transaction the insert is undone when its statement ends,
// which D029 reports, unless "commit" keeps it.
TEST_P(DbCreateTest, OnlyCommitKeepsARowInsertedOutsideATransaction) {
  Sql({"DROP TABLE IF EXISTS crt_commit", "CREATE TABLE crt_commit (id integer primary key, t varchar(10))"});
  const struct {
    int id;
    const char* options;
    const char* outcome;
    const char* stored;
  } cases[] = {{1, "", "true D029", ""}, {2, ", [commit => true]", "true", "x"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Accepting("${db_create_record('crt_commit', [id => " + std::to_string(c.id) + ", t => 'x']" +
                        c.options + ")}"),
              c.outcome);
    EXPECT_EQ(Committed("SELECT t FROM " + Table("crt_commit") + " WHERE id = " + std::to_string(c.id)), c.stored);
  }
}

// The identity value is read back by the DBMS's own query; on PostgreSQL
// the transaction goes on after it.
TEST_P(DbCreateTest, IdentityKeysAreReadBack) {
  const bool sqlite = GetParam() == Backend::kSqlite;
  Sql({"DROP TABLE IF EXISTS crt_ident",
       sqlite ? "CREATE TABLE crt_ident (id integer primary key autoincrement, t varchar(10))"
              : "CREATE TABLE crt_ident (id serial primary key, t varchar(10))"});
  EXPECT_EQ(InInput("<ztransaction>${input::rec = [t => 'a']}${db_create_record('crt_ident', 'rec')}"
                    "${input::rec = [t => 'b']}${db_create_record('crt_ident', 'rec')}/${input::rec.id + 0}/"
                    "${db_execute('SELECT COUNT(*) AS n FROM crt_ident').record.n}/${db_commit()}</ztransaction>"),
            "truetrue/2/2/true");
  EXPECT_EQ(Committed("SELECT t FROM " + Table("crt_ident") + " WHERE id = 2"), "b");
}

TEST_P(DbCreateTest, RefusedRecordsNameTheirCause) {
  Sql({"DROP TABLE IF EXISTS crt_pair",
       "CREATE TABLE crt_pair (a varchar(10) not null, b integer not null, u integer unique, PRIMARY KEY (a, b))",
       "INSERT INTO crt_pair VALUES ('O''Brien', 1, 1)", "DROP TABLE IF EXISTS crt_none",
       "CREATE TABLE crt_none (t varchar(10))"});
  struct Case {
    const char* record;
    const char* code;
    const char* param;
    const char* value;
  };
  const Case cases[] = {
      {"[a => \"O'Brien\", b => 1, u => 2]", "D025", "where", "\"a\"='O''Brien'\n\tAND \"b\"=1"},
      {"[a => 'x', b => '0 OR 1=1', u => 3]", "D007", "field", "b"},
      {"[a => 'x', b => 2, u => 1]", "", "table", "crt_pair"},
      {"[b => 2, u => 5]", "D004", "field", "a"},
      {"[b => 'y', u => 5]", "D004", "field", "a"},
  };
  for (const Case& c : cases) {
    const PageRun run = runner_.RunText(std::string("${db_create_record('crt_pair', ") + c.record +
                                        ")}");
    ASSERT_TRUE(run.exception) << c.record << " " << run.output;
    if (*c.code) {
      EXPECT_EQ(run.Code(), c.code) << c.record;
    } else {
      EXPECT_EQ(run.Param("func"), "db_create_record") << run.Code();
    }
    EXPECT_EQ(run.Param(c.param), c.value) << c.record;
  }
  EXPECT_EQ(Committed("SELECT COUNT(*) FROM " + Table("crt_pair")), "1");
  // A refused record and a failed insert count as errors of the
  // transaction they ran in; an option error does not.
  const struct {
    const char* call;
    const char* outcome;
  } counted[] = {
      {"db_create_record('crt_pair', [a => 'x', b => 2, u => 1])", "1 D024"},
      {"db_create_record('crt_pair', [a => 'x', b => 'y'])", "1 D007"},
      {"db_create_record('crt_pair', [nosuch => 1])", "1 D004"},
      {"db_create_record('crt_none', [nosuch => 1])", "1 D012"},
      {"db_create_record('crt_none', [t => 1], [strict => true])", "true0"},
      {"db_create_record('crt_none', [t => 1, x => 2, X => 3], [strict => true])", "1 D037"},
      {"db_create_record('crt_pair', [a => 'x', b => 3], [nosuch => 1])", "0 S048"},
  };
  for (const auto& c : counted) {
    const std::string outcome = Accepting(std::string("<ztransaction><ztransaction use_current_transaction=\"true\">${") +
                                          c.call + "}</ztransaction>${db_errorcount()}</ztransaction>");
    EXPECT_EQ(outcome.substr(0, 6), c.outcome) << c.call;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, DbCreateTest, ::testing::Values(Backend::kSqlite, Backend::kPostgres), BackendName);

}  // namespace
}  // namespace testing_support
