// The expression log's queue and its flush to the table "exprlog".
#include "common/page/exprlog.h"

#include <sqlext.h>

#include "common/base/exceptions.h"
#include "common/base/gassert.h"
#include "common/base/tracer.h"
#include "common/cache/cachehost.h"
#include "common/db/dbconn.h"
#include "common/db/dbstmt.h"

namespace {

// Entries are linked onto a queue under the lock; a flush detaches the whole chain and then
// inserts it row by row through one prepared statement, with the lock released. The numbers are
// bound to local variables that are refilled before each execution, while the two text columns are
// sent during it. One commit covers the batch. A queued entry belongs to the queue until the flush
// takes it, and from then on to the writing code, which deletes it.
constexpr const char kInsert[] =
    "INSERT INTO \"exprlog\" ( \"req_id\", \"source\", \"line\", \"expr\", \"duration\" ) VALUES ( ?, ?, ?, ?, ? )";
constexpr SQLUSMALLINT kSourceParameter = 2;
constexpr SQLUSMALLINT kExpressionParameter = 4;

// Sends a text parameter, or NULL for an empty text.
void SendText(GDBStmt& statement, const GStr& text) {
  if (text.IsEmpty()) {
    statement.PutData(nullptr, SQL_NULL_DATA);
  } else {
    statement.PutData(text.c_str(), SQL_NTS);
  }
}

}  // namespace

Exprlog::~Exprlog() { FreeChain(head_.next); }

void Exprlog::Append(ExprLogEntry* first) {
  if (!first) return;
  // The end of the chain is found before locking, so a long chain does not keep other requests
  // waiting.
  ExprLogEntry* last = first;
  while (last->next) last = last->next;
  const std::lock_guard<std::mutex> hold(lock_);
  // On an empty queue tail_ points at head_, so this also sets head_.next and needs no special
  // case.
  tail_->next = first;
  tail_ = last;
}

void Exprlog::DropUse() {
  // fetch_sub returns the count before the subtraction, so 1 means that this was the last use.
  if (use_count_.fetch_sub(1) == 1) Flush();
}

void Exprlog::Flush() {
  if (!head_.next) return;
  GTraceScope trace(ThreadTracer(), "Exprlog::Flush");
  ExprLogEntry* chain = nullptr;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    chain = head_.next;
    head_.next = nullptr;
    // Without this reset the next Append would link its chain to an entry that WriteChain deletes.
    tail_ = &head_;
  }
  trace.Printf("Flushed %d exprlog entries", WriteChain(chain));
}

int Exprlog::WriteChain(ExprLogEntry* chain) {
  int count = 0;
  try {
    GDBStmt statement(false, nullptr);
    statement.Prepare(kInsert);
    int32_t request_id = 0;
    int32_t line = 0;
    double duration = 0;
    statement.BindParameter(1, SQL_C_SLONG, &request_id);
    statement.BindParameterAtExec(kSourceParameter, SQL_C_CHAR);
    statement.BindParameter(3, SQL_C_SLONG, &line);
    statement.BindParameterAtExec(kExpressionParameter, SQL_C_CHAR);
    statement.BindParameter(5, SQL_C_DOUBLE, &duration);
    while (chain) {
      ExprLogEntry* entry = chain;
      ++count;
      request_id = entry->request_id;
      line = entry->line;
      duration = entry->duration;
      SQLRETURN rc = statement.Execute();
      if (rc != SQL_NEED_DATA) ThrowAssertFailure("rc==SQL_NEED_DATA", __FILE__, __LINE__);
      SQLPOINTER token = nullptr;
      while ((rc = statement.ParamData(&token)) == SQL_NEED_DATA) {
        const auto number = static_cast<SQLUSMALLINT>(reinterpret_cast<uintptr_t>(token));
        SendText(statement, number == kSourceParameter ? entry->source : entry->expression);
      }
      // The chain moves on only after the row succeeded. If the second of three entries throws,
      // the first is already deleted, count is 2, and chain still holds the second and third for
      // FreeChain below.
      chain = entry->next;
      delete entry;
    }
    statement.AddRowsAffected(count);
    statement.GetConnection()->Commit();
  } catch (GFatalExc* failure) {
    // A failed flush loses its batch; the request that triggered it goes on.
    GExcHolder drop(failure);
    failure->Handled();
  }
  FreeChain(chain);
  return count;
}

void Exprlog::FreeChain(ExprLogEntry* chain) {
  while (chain) {
    ExprLogEntry* next = chain->next;
    delete chain;
    chain = next;
  }
}
