// The query log's queue, its flush and its purge.
#include "common/host/querylog.h"

#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <iterator>

#include "common/base/errorlog.h"
#include "common/base/exceptions.h"
#include "common/base/gassert.h"
#include "common/base/tracer.h"
#include "common/db/dbconn.h"
#include "common/db/dberror.h"
#include "common/db/dbstmt.h"
#include "common/db/dbtable.h"
#include "common/db/dialect.h"
#include "common/host/global.h"
#include "common/host/thread.h"

namespace {

// Moves queued statements into the table and ages old rows out. Add only queues; Flush lets one
// thread through and runs FlushNodes by way of RunLogFlush. FlushNodes inserts the batch row by
// row through one prepared statement, commits once and then marks the rows done. The texts are
// sent while the statement executes, and the duration is bound in memory. Purge follows a flush
// that got through its whole batch, once the process-wide g_next_purge has come.
constexpr const char kQuerylogSource[] = "querylog";
constexpr const char kTable[] = "querylog";
constexpr const char kInsert[] =
    "INSERT INTO \"querylog\" ( \"tstamp\", \"duration\", \"query\", \"location\", \"req_started\") \n"
    "VALUES( ?, ?, ?, ?, ? )";
constexpr const char* kColumns[] = {"tstamp", "duration", "query", "location", "req_started"};

// The process's next purge (0: no flush yet); kept across restarts.
std::atomic<int64_t> g_next_purge{0};

// The parameters sent at execution, in the order the driver asks for them.
constexpr SQLUSMALLINT kTextParameters[] = {1, 3, 4, 5};

// The text of a row for a parameter sent at execution.
const GStr* TextOf(const DBQueryLogRow& row, SQLUSMALLINT number) {
  switch (number) {
    case 1: return &row.timestamp;
    case 3: return &row.query;
    case 4: return &row.location;
    default: return &row.request_start;
  }
}

}  // namespace

DBQueryLog::DBQueryLog()
    : run_time_(BackgroundRunTime), clock_([] {
        GGlobal* global = GGlobal::Instance();
        return global ? global->GetNow() : int64_t{0};
      }) {}

void DBQueryLog::Add(const GStr& timestamp, int duration, const GStr& query, const GStr& location,
                     const GStr& request_start) {
  queue_.Add(DBQueryLogRow{timestamp, duration, query, location, request_start});
}

int64_t DBQueryLog::GetNextPurge() { return g_next_purge.load(); }

void DBQueryLog::SetNextPurgeForTest(int64_t seconds) { g_next_purge.store(seconds); }

void DBQueryLog::Flush(bool final) {
  if (queue_.Size() == 0) return;
  std::unique_lock<std::mutex> flushing = queue_.TryFlush();
  if (!flushing.owns_lock()) return;
  RunLogFlush("query log", queue_.TakeDropped(), [&] { FlushNodes(final); });
}

void DBQueryLog::FlushNodes(bool final) {
  GTraceScope trace(GThread::CurrentTracer(), "DBQueryLog::FlushNodes");
  GGlobal* global = GGlobal::Instance();
  if (!global || !global->GetBackgroundThread(false)) return;
  int64_t expected = 0;
  // The exchange succeeds only while the time is 0: a first flush at clock 1000 sets 1900, and
  // later flushes leave it alone. A purge at 2000 then moves it to 16400.
  g_next_purge.compare_exchange_strong(expected, clock_() + kFirstPurgeSeconds);
  const int64_t start = run_time_();
  refptr<GDBTable> table = global->GetTable(kTable, nullptr);
  if (!table || !table->IsReady(false)) return;
  DBLogBatch<DBQueryLogRow> batch(queue_);
  const std::deque<DBQueryLogRow>& rows = batch.Rows();

  GDBStmt statement(false, nullptr);
  statement.Prepare(kInsert);
  SQLINTEGER duration = 0;
  const GDBColumn* columns[std::size(kColumns)] = {};
  for (size_t i = 0; i < std::size(kColumns); ++i) columns[i] = table->FindColumn(kColumns[i]);
  // Bound once by address: each Execute reads the value the loop has just put into duration.
  statement.BindParameter(2, SQL_C_SLONG, &duration, columns[1]);
  long affected = 0;
  size_t considered = 0;
  int written = 0;
  for (; considered < rows.size(); ++considered) {
    // Checked between rows, so a row once begun is finished; a final flush or a negative start
    // lifts the limit.
    if (!final && start >= 0 && run_time_() >= start + kFlushBudgetMs) break;
    const DBQueryLogRow& row = rows[considered];
    duration = row.duration;
    try {
      // Some drivers keep only as many bytes as the binding announced.
      for (SQLUSMALLINT number : kTextParameters) {
        statement.BindParameterAtExec(number, SQL_C_CHAR, columns[number - 1],
                                      static_cast<SQLLEN>(TextOf(row, number)->GetLength()));
      }
      SQLRETURN rc = statement.Execute();
      if (rc != SQL_NEED_DATA) ThrowAssertFailure("rc==SQL_NEED_DATA", kQuerylogSource, __LINE__);
      SQLPOINTER token = nullptr;
      // The token carries the number of the parameter the driver wants next, which TextOf turns
      // back into the row's text. Any other return code ends the loop.
      while ((rc = statement.ParamData(&token)) == SQL_NEED_DATA) {
        const GStr* text = TextOf(row, static_cast<SQLUSMALLINT>(reinterpret_cast<uintptr_t>(token)));
        statement.PutData(text->c_str(), static_cast<SQLLEN>(text->GetLength()));
      }
      affected += std::max(0L, statement.RowCount());
      ++written;
    } catch (GSQLExc* failure) {
      GExcHolder hold(failure);
      // Only a refused row is dropped and the loop goes on. Any other failure is rethrown, with
      // release giving up the holder's ownership, and so skips the commit and SetDone below.
      if (!IsRefusedRow(statement.GetLastError())) throw hold.release();
      failure->Handled();
      LogError("DBQueryLog: the row of the statement '" + row.query + "' was refused and dropped: " +
               failure->GetText());
    }
  }
  statement.AddRowsAffected(affected);
  statement.GetConnection()->Commit();
  // Comes after the commit, so rows are not marked done before they are stored. Refused rows count
  // too: five rows with one refused give 5 here and 4 in written.
  batch.SetDone(considered);
  trace.Printf("Flushed %d query log rows to database", written);
  if (considered < rows.size() || clock_() < g_next_purge.load()) return;
  trace.Printf("Removing logged queries older than 30 days");
  Purge();
  // Set only after Purge returns: if it throws, the old time stands and the next complete flush
  // tries again.
  g_next_purge.store(clock_() + kPurgeIntervalSeconds);
}

void DBQueryLog::Purge() {
  GDBStmt statement(false, nullptr);
  statement.ExecDirect(DialectText(GDialectText::kPurgeQueryLog, *statement.GetConnection()));
  statement.AddRowsAffected(statement.RowCount());
  statement.GetConnection()->Commit();
}
