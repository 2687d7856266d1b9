// The scan that tells a statement which can only read from one that could
// write: only a plain query reads; a writing statement, a locking clause, a
// call of a function not known to read, and any text the scan cannot read
// for sure count as writes. The scans that tell a statement which changes
// its connection's session beyond its transaction (an SQLite connection's
// settings, a server session's state) and one that calls a function which
// may take a session lock.
#include <gtest/gtest.h>

#include "common/db/plainread.h"

namespace {

TEST(PlainReadTest, OnlyAPlainQueryReads) {
  const struct {
    const char* sql;
    bool reads;
  } cases[] = {
      {"SELECT id, name, amount, created, note FROM items WHERE id < 100", true},
      {"  /* rows */ select count(*), max(price) FROM items -- all\n WHERE name IN ('a;b', 'it''s')", true},
      {"WITH t AS (SELECT id FROM items) SELECT * FROM t JOIN u ON (t.id = u.id);  ", true},
      {"SELECT \"select\", 'INSERT' FROM items WHERE x = CAST(y AS NUMERIC(10, 2))", true},
      {"INSERT INTO items VALUES (1)", false},
      {"UPDATE items SET name = 'a'", false},
      {"CALL refresh()", false},
      {"{call refresh}", false},
      {"(SELECT 1)", false},
      {"SELECT * FROM items FOR UPDATE", false},
      {"SELECT * FROM items FOR SHARE", false},
      {"SELECT * INTO copy FROM items", false},
      {"WITH gone AS (DELETE FROM items RETURNING id) SELECT * FROM gone", false},
      {"SELECT nextval('s')", false},
      {"SELECT add_item(1)", false},
      {"SELECT * FROM refresh_items()", false},
      {"SELECT app.count(*) FROM items", false},
      {"SELECT \"count\"(*) FROM items", false},
      {"SELECT 1; DELETE FROM items", false},
      // The server ends a "--" comment at a carriage return too.
      {"SELECT 1 -- note\r\n FROM items", true},
      {"SELECT 1 --\r; DELETE FROM items", false},
      {"WITH a AS (SELECT 1 AS x) --\r, d AS (DELETE FROM items WHERE id = 2 RETURNING 1) SELECT x FROM a", false},
      {"SELECT * FROM items --\rFOR UPDATE", false},
      {"SELECT $$x$$", false},
      {"SELECT E'\\'' FROM items", false},
      {"SELECT 'open FROM items", false},
      {"SELECT 1 /* open", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPlainRead(c.sql), c.reads) << c.sql;
}

// The statements that may change an SQLite connection's own settings, and
// those that only read them or act on the file.
TEST(MayChangeSqliteSettingsTest, TellsSettingStatementsFromReadingOnes) {
  const struct {
    const char* sql;
    bool changes;
  } cases[] = {
      {"PRAGMA busy_timeout = 0", true},
      {"pragma synchronous=OFF;", true},
      {"PRAGMA main.locking_mode = EXCLUSIVE", true},
      {"PRAGMA foreign_keys(0)", true},
      {"/* note */ PRAGMA query_only = 1", true},
      {"EXPLAIN PRAGMA cache_size = 7", true},
      {"EXPLAIN QUERY PLAN PRAGMA cache_size = 7", true},
      {"PRAGMA \"busy_timeout\" = 0", true},
      {"PRAGMA busy_timeout; PRAGMA query_only = 1", true},
      {"ATTACH 'other.db' AS other", true},
      {"detach other", true},
      {"PRAGMA /* open", true},
      {"CREATE TEMP TABLE scratch (n integer)", true},
      {"create temporary table scratch AS SELECT 1", true},
      {"PRAGMA busy_timeout", false},
      {"PRAGMA main.journal_mode;", false},
      {"PRAGMA main.table_info(items)", false},
      {"PRAGMA integrity_check(1)", false},
      {"PRAGMA main.incremental_vacuum(1)", false},
      {"SELECT timeout FROM pragma_busy_timeout", false},
      {"INSERT INTO items VALUES (1)", false},
      {"EXPLAIN SELECT 1", false},
      {"CREATE TABLE kept (n integer)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MayChangeSqliteSettings(c.sql), c.changes) << c.sql;
}

// The statements that may leave state in a server's session beyond their
// transaction, and those whose effects end with it or are the database's.
TEST(MayChangeServerSessionTest, TellsSessionStatementsFromTransactionOnes) {
  const struct {
    const char* sql;
    bool changes;
  } cases[] = {
      {"SET search_path TO elsewhere", true},
      {"  set statement_timeout = 0", true},
      {"SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE", true},
      {"SET SESSION AUTHORIZATION other", true},
      {"SET ROLE other", true},
      {"/* note */ SET work_mem = '64MB'", true},
      {"RESET ALL", true},
      {"DISCARD ALL", true},
      {"PREPARE probe AS SELECT 1", true},
      {"LISTEN changes", true},
      {"LOAD 'auto_explain'", true},
      {"DO 'BEGIN NULL; END'", true},
      {"SELECT 1; SET search_path TO elsewhere", true},
      {"SELECT set_config('search_path', 'elsewhere', false)", true},
      {"SELECT pg_catalog.set_config('work_mem', '1MB', false)", true},
      {"SELECT \"set_config\"('work_mem', '1MB', false)", true},
      {"SELECT SET_CONFIG ('work_mem', '1MB', false)", true},
      {"CREATE TEMP TABLE scratch (n integer)", true},
      {"CREATE LOCAL TEMPORARY TABLE scratch (n integer)", true},
      {"SELECT n INTO TEMP scratch FROM items", true},
      {"DECLARE held CURSOR WITH HOLD FOR SELECT n FROM items", true},
      {"SELECT $$text$$", true},
      {"SELECT 'open", true},
      {"SELECT n FROM items /* open", true},
      {"SET LOCAL search_path TO elsewhere", false},
      {"SET TRANSACTION ISOLATION LEVEL SERIALIZABLE", false},
      {"SET CONSTRAINTS ALL DEFERRED", false},
      {"DECLARE passing CURSOR WITHOUT HOLD FOR SELECT n FROM items", false},
      {"SELECT n FROM items WITH hold", false},
      {"UPDATE items SET n = 1 WHERE id = 2", false},
      {"SELECT 'SET x', set_configured FROM items", false},
      {"SELECT current_setting('search_path')", false},
      {"CREATE TABLE temp (n integer)", false},
      {"INSERT INTO items (temp) VALUES (1)", false},
      {"SELECT n FROM items -- SET search_path TO x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MayChangeServerSession(c.sql), c.changes) << c.sql;
}

// The statements that call a function which may take a session lock, and
// those whose calls only compute a value or change a sequence.
TEST(MayTakeSessionLocksTest, TellsCallsOfTheDatabasesOwnFunctions) {
  const struct {
    const char* sql;
    bool calls;
  } cases[] = {
      {"SELECT pg_advisory_lock(1)", true},
      {"SELECT keeping() AS x", true},
      {"SELECT app.keeping()", true},
      {"SELECT \"keeping\"()", true},
      {"UPDATE items SET n = refresh(n)", true},
      {"INSERT INTO items SELECT refresh(1)", true},
      {"INSERT INTO app.items (id) SELECT f(1)", true},
      {"CALL refresh()", true},
      {"{call refresh}", true},
      {"DO $$ BEGIN PERFORM pg_advisory_lock(1); END $$", true},
      {"SELECT 'open", true},
      {"SELECT count(*), lower(name) FROM items WHERE id IN (1, 2)", false},
      {"INSERT INTO items (id, name) VALUES (1, 'a(b)')", false},
      {"INSERT INTO app.items (id) VALUES (nextval('s'))", false},
      {"INSERT INTO \"items\" (id) VALUES (2)", false},
      {"SELECT lastval()", false},
      {"UPDATE items SET name = 'x' WHERE id = 1", false},
      {"DELETE FROM items WHERE id IN (SELECT id FROM gone)", false},
      {"SAVEPOINT s1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MayTakeSessionLocks(c.sql), c.calls) << c.sql;
}

}  // namespace
