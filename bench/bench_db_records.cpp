// db_create_record with "commit", one record per call, on SQLite (1
// writer) and PostgreSQL (1 and 4 writers), beside PHP 8.2's ODBC functions doing
// what a page author would write (odbc_prepare once, then odbc_execute of
// the INSERT and odbc_commit per record; one kept PHP process per writer,
// connected and prepared once for the row), and
// beside the same INSERT prepared through the statement layer (the floor:
// no table lookup, no checks, no typing). All sides are timed by
// one clock, the monotonic wall clock around the writers' loops of records
// (commits wait for the disk and the server, which no CPU clock counts):
// from the first writer's start to the last one's end. The PHP processes
// are asked for their loops together, as the engine's writers start
// together with their connections pooled; each answers the result of its
// last statement, which must be the one expected. The sides take turns, a
// row reports medians of records per second. Run
// the program pinned (taskset) so that the PHP processes, which inherit
// the setting, share the engine's cores; the load average is reported with
// each row.
//
// db_update_record with "commit" of a record that is unchanged and of one
// that changed, one record per call, on SQLite and PostgreSQL (1 writer),
// beside PHP doing the page author's version (the row read by a prepared
// SELECT, compared in PHP, and a prepared UPDATE with odbc_commit when it
// differs; whether it wrote is its result) and beside the same UPDATE
// through the statement layer; timed and reported as above.
#include <benchmark/benchmark.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/odbc_sources.h"
#include "bench/php_beside.h"
#include "common/base/exceptions.h"
#include "common/db/dbconn.h"
#include "common/db/dbstmt.h"
#include "common/db/dbtable.h"
#include "common/lib/libtables.h"

namespace {

using namespace bench_odbc;

// Records each writer inserts in one sample.
constexpr int kRecordsPerWriter = 100;

// The bench table; every sample starts from an empty one.
constexpr const char* kRecordTable = "bench_records";

// The columns of the bench tables as the parameters are bound with them
// (as the built-ins bind theirs: the driver is not asked to describe).
GDBColumn BenchColumn(int16_t type, uint32_t size) {
  GDBColumn column;
  column.type = type;
  column.size = size;
  return column;
}
const GDBColumn kRecordIdColumn = BenchColumn(SQL_INTEGER, 10);
const GDBColumn kRecordTitleColumn = BenchColumn(SQL_VARCHAR, 40);

// The connection string with a lock wait for SQLite's concurrent writers.
std::string RecordConnection(Source source, const std::string& connection_string) {
  return source == kSqlite ? connection_string + ";Timeout=30000" : connection_string;
}

// Runs a statement on its own level and commits it.
void RunCommitted(const char* context, const GStr& sql) {
  GDBStmt statement(false, context);
  statement.ExecDirect(sql);
  statement.GetConnection()->Commit();
}

// Makes a bench table anew, once per row: the PHP processes keep their
// statements on it.
void MakeTable(const char* context, const char* table) {
  RunCommitted(context, GStr("DROP TABLE IF EXISTS ") + table);
  RunCommitted(context, GStr("CREATE TABLE ") + table + " (id integer primary key, title varchar(40), n integer)");
}

// Empties the table.
void ResetRecordTable(const char* context) { RunCommitted(context, GStr("DELETE FROM ") + kRecordTable); }

// The db_create_record row taking a list source and a list of options.
const FuncTableRow& CreateRecordRow() {
  for (const FuncTableRow* row = kDbRecordFunctions; row->name; ++row) {
    if (row->count == 3 && row->types[1] == ZEN_LIST && row->types[2] == ZEN_LIST) return *row;
  }
  std::abort();
}

// Writers threads, each an engine thread running write(w) to insert
// kRecordsPerWriter records with the ids w * 1000000 + 1, + 2, ...; the
// wall seconds of all of them.
template <class Write>
double RunWriters(int writers, Write write) {
  std::vector<std::thread> threads;
  std::atomic<bool> failed{false};
  const double start = bench_support::WallSeconds();
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([w, &write, &failed] {
      GThread::Current(true);
      try {
        write(w);
      } catch (GFatalExc* error) {
        GExcHolder hold(error);
        error->Handled();
        failed = true;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  return failed ? -1 : bench_support::WallSeconds() - start;
}

// Reports the records per second of each side (the medians of its sample
// times), the built-in's ratios to PHP and to the floor, and the load.
void ReportRecordRates(benchmark::State& state, int records, const std::vector<double>& builtin,
                       const std::vector<double>& php, const std::vector<double>& floor) {
  const double builtin_rate = records / bench_support::MedianOf(builtin);
  const double php_rate = records / bench_support::MedianOf(php);
  const double floor_rate = records / bench_support::MedianOf(floor);
  state.counters["builtin_per_s"] = builtin_rate;
  state.counters["php_per_s"] = php_rate;
  state.counters["floor_per_s"] = floor_rate;
  state.counters["builtin_over_php"] = builtin_rate / php_rate;
  state.counters["builtin_over_floor"] = builtin_rate / floor_rate;
  state.counters["load"] = bench_support::LoadAverage();
}

// Calls a record row as a page would, with the record [id, title, n => 7]
// given as a list and the options commit, dbcontext and a level of its own.
void CallRecordRow(const FuncTableRow& row, const char* table, int id, const char* title, const char* context) {
  refptr<ZenItem> args = ZenItem::List();
  args->ListAdd(*ZenItem::String(table), GStr(), true);
  refptr<ZenItem> record = ZenItem::List();
  record->ListAdd(*ZenItem::Number(id, 0), "id", true);
  record->ListAdd(*ZenItem::String(title), "title", true);
  record->ListAdd(*ZenItem::Number(7, 0), "n", true);
  args->ListAdd(*record, GStr(), true);
  refptr<ZenItem> options = ZenItem::List();
  options->ListAdd(*ZenItem::Bool(true), "commit", true);
  options->ListAdd(*ZenItem::String(context), "dbcontext", true);
  options->ListAdd(*ZenItem::Bool(false), "use_current_transaction", true);
  args->ListAdd(*options, GStr(), true);
  ZenItem result;
  row.function(result, *args);
}

// One engine sample through the built-in.
double BuiltinSample(const char* context, int writers) {
  const FuncTableRow& row = CreateRecordRow();
  return RunWriters(writers, [&row, context](int w) {
    for (int k = 1; k <= kRecordsPerWriter; ++k) {
      CallRecordRow(row, kRecordTable, w * 1000000 + k, "a title", context);
    }
  });
}

// One floor sample: per record, a statement of its own level with the
// INSERT prepared through the statement layer (kept by the connection from
// its second run on), its values bound, executed and committed (as the
// built-in's statement does, without the table lookup, the checks and the
// typing).
double FloorSample(const char* context, int writers) {
  return RunWriters(writers, [context](int w) {
    char title[] = "a title";
    SQLINTEGER n = 7;
    for (int k = 1; k <= kRecordsPerWriter; ++k) {
      SQLINTEGER id = w * 1000000 + k;
      GDBStmt statement(false, context);
      statement.PrepareCached(GStr("INSERT INTO ") + kRecordTable + " (id, title, n) VALUES (?, ?, ?)");
      statement.BindParameter(1, SQL_C_SLONG, &id, &kRecordIdColumn);
      statement.BindParameter(2, SQL_C_CHAR, title, &kRecordTitleColumn);
      statement.BindParameter(3, SQL_C_SLONG, &n, &kRecordIdColumn);
      statement.Execute();
      statement.GetConnection()->Commit();
    }
  });
}

// The PHP writers of a row: one process per writer, kept for the row
// (bench/php_beside.h), each connected once with auto-commit off and its
// statements prepared once by setup ($args[0] the connection string,
// $args[1] the writer's number, $args[2] the row's argument); a sample runs
// statement once per record in every process at the same time ($k the
// record's number from 0, $r the statement's result, which each process
// answers of its last record). Each process ends its transaction after its
// setup and, untimed, after each sample, so that no read of its holds a
// lock while the next sample's table is made ready.
class PhpWriters {
 public:
  PhpWriters(const std::string& setup, const std::string& statement, const std::string& connection_string,
             int writers, const std::string& argument) {
    for (int w = 0; w < writers; ++w) {
      processes_.push_back(std::make_unique<bench_support::KeptPhp>(
          "$c = odbc_connect($args[0], '', ''); odbc_autocommit($c, false); $writer = (int) $args[1];" + setup +
              " odbc_commit($c);",
          statement, "odbc_commit($c) ? (string) $r : 'no commit'", std::vector<std::string>{connection_string, std::to_string(w), argument}));
    }
  }

  // The wall seconds of one sample, from the first writer's start to the
  // last one's end; negative when a process failed or a last result is
  // not result.
  double Sample(const std::string& result) {
    const double start = bench_support::WallSeconds();
    for (const auto& php : processes_) {
      if (!php->Send(kRecordsPerWriter)) return -1;
    }
    bool agreed = true;
    for (const auto& php : processes_) {
      const bench_support::Sample sample = php->Receive();
      agreed = agreed && sample.seconds >= 0 && sample.text == result;
    }
    return agreed ? bench_support::WallSeconds() - start : -1;
  }

 private:
  std::vector<std::unique_ptr<bench_support::KeptPhp>> processes_;
};

// The PHP writers of the inserts: writer w inserts the ids of the engine's
// writer w; each INSERT's result is its row count, 1.
PhpWriters PhpInserters(const std::string& connection_string, int writers) {
  return PhpWriters("$s = odbc_prepare($c, 'INSERT INTO " + std::string(kRecordTable) +
                        " (id, title, n) VALUES (?, ?, ?)');",
                    "if (!odbc_execute($s, [$writer * 1000000 + $k + 1, 'a title', 7])) exit(1);"
                    " $r = odbc_num_rows($s); odbc_commit($c);",
                    connection_string, writers, "");
}

// The records in the table (each side must have written all of them).
int RecordCount(const char* context) {
  GDBStmt statement(false, context);
  statement.ExecDirect(GStr("SELECT COUNT(*) FROM ") + kRecordTable);
  SQLINTEGER count = 0;
  statement.BindColLong(1, &count);
  return statement.Fetch() ? count : -1;
}

// Argument 0: the source; argument 1: the writers. Records per second of
// each side (medians), and the ratios.
void BM_CreateRecordWithCommit(benchmark::State& state) {
  const std::string base = SourceOfRun(state);
  if (base.empty()) return;
  const auto source = static_cast<Source>(state.range(0));
  const int writers = static_cast<int>(state.range(1));
  const std::string connection_string = RecordConnection(source, base);
  const refptr<GGlobal> global = EngineWithContext(source, connection_string);
  const char* context = kContextNames[source];
  const int records = writers * kRecordsPerWriter;
  MakeTable(context, kRecordTable);
  PhpWriters php_writers = PhpInserters(connection_string, writers);
  std::vector<double> builtin, floor, php;
  for (auto _ : state) {
    for (int k = 0; k < bench_support::SamplesPerSide(); ++k) {
      const struct {
        std::vector<double>* times;
        std::function<double()> sample;
      } sides[] = {
          {&builtin, [&] { return BuiltinSample(context, writers); }},
          {&php, [&] { return php_writers.Sample("1"); }},
          {&floor, [&] { return FloorSample(context, writers); }},
      };
      for (const auto& side : sides) {
        ResetRecordTable(context);
        const double seconds = side.sample();
        const int written = RecordCount(context);
        if (seconds < 0 || written != records) {
          state.SkipWithError("a side failed or did not write every record (php8.2-odbc installed?)");
          return;
        }
        side.times->push_back(seconds);
      }
    }
    state.SetIterationTime(bench_support::MedianOf(builtin));
  }
  ReportRecordRates(state, records, builtin, php, floor);
}

// SQLite takes one writer: concurrent writers of the built-in meet
// "database is locked" when the existence check's read lock must become a
// write lock while another writer waits for it.
BENCHMARK(BM_CreateRecordWithCommit)
    ->Args({kSqlite, 1})
    ->Args({kPostgres, 1})
    ->Args({kPostgres, 4})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The bench table of the updates, filled with the records 1 to
// kRecordsPerWriter holding the title "a title" and n 7.
constexpr const char* kUpdateTable = "bench_updates";

void ResetUpdateTable(const char* context) {
  RunCommitted(context, GStr("DELETE FROM ") + kUpdateTable);
  GDBStmt statement(false, context);
  for (int k = 1; k <= kRecordsPerWriter; ++k) {
    statement.ExecDirect(GStr::Printf("INSERT INTO %s VALUES (%d, 'a title', 7)", kUpdateTable, k));
    statement.Reset();
  }
  statement.GetConnection()->Commit();
}

// The db_update_record row taking a list source and a list of options.
const FuncTableRow& UpdateRecordRow() {
  for (const FuncTableRow* row = kDbRecordFunctions; row->name; ++row) {
    if (GStr(row->name) == "db_update_record" && row->count == 3 && row->types[1] == ZEN_LIST &&
        row->types[2] == ZEN_LIST) {
      return *row;
    }
  }
  std::abort();
}

// One engine sample through the built-in: every record updated with title.
double BuiltinUpdateSample(const char* context, const char* title) {
  const FuncTableRow& row = UpdateRecordRow();
  return RunWriters(1, [&row, context, title](int) {
    for (int k = 1; k <= kRecordsPerWriter; ++k) {
      CallRecordRow(row, kUpdateTable, k, title, context);
    }
  });
}

// One floor sample: per record, the UPDATE prepared through the statement
// layer (kept by the connection) on a statement of its own level, bound,
// executed and committed.
double FloorUpdateSample(const char* context, const char* title) {
  return RunWriters(1, [context, title](int) {
    std::string text = title;
    SQLINTEGER n = 7;
    for (int k = 1; k <= kRecordsPerWriter; ++k) {
      SQLINTEGER id = k;
      GDBStmt statement(false, context);
      statement.PrepareCached(GStr("UPDATE ") + kUpdateTable + " SET title = ?, n = ? WHERE id = ?");
      statement.BindParameter(1, SQL_C_CHAR, text.data(), &kRecordTitleColumn);
      statement.BindParameter(2, SQL_C_SLONG, &n, &kRecordIdColumn);
      statement.BindParameter(3, SQL_C_SLONG, &id, &kRecordIdColumn);
      statement.Execute();
      statement.GetConnection()->Commit();
    }
  });
}

// The PHP writer of the updates: the row read, compared, and written and
// committed when it differs; the result is whether it was written.
PhpWriters PhpUpdater(const std::string& connection_string, const char* title) {
  return PhpWriters("$read = odbc_prepare($c, 'SELECT title, n FROM " + std::string(kUpdateTable) +
                        " WHERE id = ?');"
                        "$write = odbc_prepare($c, 'UPDATE " + std::string(kUpdateTable) +
                        " SET title = ?, n = ? WHERE id = ?');",
                    "if (!odbc_execute($read, [$k + 1])) exit(1); $row = odbc_fetch_array($read); if (!$row) exit(1);"
                    " $r = (int) ($row['title'] !== $args[2] || (int) $row['n'] !== 7);"
                    " if ($r) { if (!odbc_execute($write, [$args[2], 7, $k + 1])) exit(1); odbc_commit($c); }",
                    connection_string, 1, title);
}

// The records of the update table holding title.
int UpdatedCount(const char* context, const char* title) {
  GDBStmt statement(false, context);
  statement.ExecDirect(GStr::Printf("SELECT COUNT(*) FROM %s WHERE title = '%s'", kUpdateTable, title));
  SQLINTEGER count = 0;
  statement.BindColLong(1, &count);
  return statement.Fetch() ? count : -1;
}

// Argument 0: the source; argument 1: whether the records change. Records
// per second of each side (medians), and the ratios.
void BM_UpdateRecordWithCommit(benchmark::State& state) {
  const std::string base = SourceOfRun(state);
  if (base.empty()) return;
  const auto source = static_cast<Source>(state.range(0));
  const char* title = state.range(1) != 0 ? "b title" : "a title";
  const std::string connection_string = RecordConnection(source, base);
  const refptr<GGlobal> global = EngineWithContext(source, connection_string);
  const char* context = kContextNames[source];
  MakeTable(context, kUpdateTable);
  PhpWriters php_writer = PhpUpdater(connection_string, title);
  std::vector<double> builtin, floor, php;
  for (auto _ : state) {
    for (int k = 0; k < bench_support::SamplesPerSide(); ++k) {
      const struct {
        std::vector<double>* times;
        std::function<double()> sample;
      } sides[] = {
          {&builtin, [&] { return BuiltinUpdateSample(context, title); }},
          {&php, [&] { return php_writer.Sample(state.range(1) != 0 ? "1" : "0"); }},
          {&floor, [&] { return FloorUpdateSample(context, title); }},
      };
      for (const auto& side : sides) {
        ResetUpdateTable(context);
        const double seconds = side.sample();
        if (seconds < 0 || UpdatedCount(context, title) != kRecordsPerWriter) {
          state.SkipWithError("a side failed or did not write every record (php8.2-odbc installed?)");
          return;
        }
        side.times->push_back(seconds);
      }
    }
    state.SetIterationTime(bench_support::MedianOf(builtin));
  }
  ReportRecordRates(state, kRecordsPerWriter, builtin, php, floor);
}

BENCHMARK(BM_UpdateRecordWithCommit)
    ->Args({kSqlite, 0})
    ->Args({kSqlite, 1})
    ->Args({kPostgres, 0})
    ->Args({kPostgres, 1})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
