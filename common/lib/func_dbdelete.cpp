// db_delete_single_record and db_delete_records: deleting the one record a
// record source's key values identify (refusing one another request
// changed, and making sure exactly one row went), and deleting the rows an
// SQL condition written by the page selects.
#include <sql.h>
#include <sqlext.h>

#include <vector>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/tracer.h"
#include "common/cache/cachehost.h"
#include "common/db/dbstmt.h"
#include "common/db/dbtable.h"
#include "common/db/dbthread.h"
#include "common/funcs/funcframe.h"
#include "common/lib/dberrcount.h"
#include "common/lib/dbrecord.h"
#include "common/lib/dbvalues.h"
#include "common/page/pagerequest.h"
#include "common/page/scope.h"

namespace {

constexpr const char* kDbDeleteSingleFunc = "db_delete_single_record";
constexpr const char* kDbDeleteRecordsFunc = "db_delete_records";

// The options of db_delete_single_record, in the order they are checked.
const FuncOptionRow kDbDeleteSingleOptions[] = {
    {"really", 0, {ZEN_BOOL}},
    {"always_true", 0, {ZEN_BOOL}},
    {"strict", 0, {ZEN_BOOL}},
    {"dbcontext", 0, {ZEN_STRING}},
    {"use_current_transaction", 0, {ZEN_BOOL}},
    {"isolation", 0, {ZEN_STRING}},
    {"commit", 0, {ZEN_BOOL}},
    {nullptr, 0, {}},
};

// A check of the record failed: D<number> with "func" and the detail line
// (counted).
[[noreturn]] void ThrowDbDeleteCheck(int number, const GStr& detail) {
  refptr<GErrMsg> message = new GErrMsg('D', number);
  message->SetParam("func", kDbDeleteSingleFunc);
  message->AddDetail(detail);
  ThrowCountedDbError(message.get());
}

// Whether a thread's transaction is current.
bool InDbTransaction() {
  GDBThreadLink* thread = GDBThreadLink::Current();
  return thread && thread->GetTransaction();
}

}  // namespace

// db_delete_single_record(table, source [, really | options]).
bool DbDeleteSingleRecord(ZenItem& result, ZenItem& args) {
  DbRecordCall call;
  ReadDbRecordNames(result, args, kDbDeleteSingleFunc, call);
  GTraceScope trace(ThreadTracer(), kDbDeleteSingleFunc, "table='%.128s', basename='%.128s'",
                    call.table_name.c_str(), call.base_name.c_str());
  if (!ReadDbRecordOptions(result, args, kDbDeleteSingleOptions, call, trace)) return true;
  DbRecordTarget target = OpenDbRecordTarget(call);
  GDBStmt& statement = *target.statement;
  GDBTable& table = *target.table;
  if (call.strict) ThrowFieldsNotInDatabase(kDbDeleteSingleFunc, table, *call.source);

  const GStr& version_column = table.GetVersionColumn();
  DbGatheredError errors(kDbDeleteSingleFunc, table.GetName(), call.base_name, call.source.get());
  GStr condition = " WHERE ";
  bool first_term = true;
  refptr<ZenItem> version;
  for (const GDBColumn& column : CopyDbColumns(table)) {
    const GStr field_name = GStr::Printf("%.128s.%.128s", call.base_name.c_str(), column.name.c_str());
    const refptr<ZenItem> member = call.source->GetNamedItem(column.name);
    if (member && !version_column.IsEmpty() && column.name == version_column) version = member;
    if (!column.key) continue;
    if (!member) {
      errors.Column(4, field_name, column.name);
      continue;
    }
    if (!first_term) condition += " AND ";
    first_term = false;
    condition += column.quoted_name + "=";
    AppendDbKeyLiteral(condition, DbKeyFunction::kDeleteSingle, column, member->GetCStr(), field_name, errors);
  }
  errors.ThrowIfAny();

  const GStr quoted_table = table.GetQuotedName();
  if (version) {
    statement.ExecDirect(
        GStr::Printf("SELECT %s FROM %s %s", version_column.c_str(), quoted_table.c_str(), condition.c_str()));
    SQLINTEGER stored = 0;
    SQLLEN indicator = 0;
    statement.BindColLong(1, &stored, &indicator);
    if (!statement.Fetch()) {
      if (call.always_true) ThrowDbDeleteCheck(12, errors.Detail());
      result.SetBool(false);
      return true;
    }
    const SQLINTEGER first_stored = stored;
    const SQLLEN first_indicator = indicator;
    if (statement.Fetch()) ThrowDbDeleteCheck(14, errors.Detail());
    if (first_indicator > 0 && first_stored != version->AsNumber()) ThrowDbDeleteCheck(13, errors.Detail());
    statement.Reset();
  }
  trace.Printf("seems OK to delete this record");

  long rows = 0;
  try {
    statement.ExecDirect(GStr::Printf("DELETE FROM %s %s", quoted_table.c_str(), condition.c_str()));
    rows = statement.RowCount();
  } catch (GSQLExc* failure) {
    CountTransactionError(failure, kDbDeleteSingleFunc);
    if (GErrMsg* message = failure->GetMessage()) message->SetParam("table", table.GetName());
    throw;
  }
  const GStr after_detail =
      GStr::Printf("[after delete] table: %.64s, basename: %.128s=", table.GetName().c_str(), call.base_name.c_str()) +
      call.source->GetCStr();
  if (rows < 1) {
    if (call.always_true) ThrowDbDeleteCheck(12, after_detail);
    result.SetBool(false);
    return true;
  }
  if (rows > 1) ThrowDbDeleteCheck(14, after_detail);
  FinishDbWrite(statement, call);
  result.SetBool(true);
  table.SetDirty();
  return true;
}

// db_delete_records(table, condition [, go ahead]): deletes the rows the
// condition selects inside the current transaction; the number of rows,
// -1 for an empty condition, 0 when told not to go ahead.
bool DbDeleteRecords(ZenItem& result, ZenItem& args) {
  ClearResult(result);
  result.SetNumber(-1, 0);
  const refptr<GDBTable> table = FindCurrentDbTable(FuncArgText(args, 0), kDbDeleteRecordsFunc);
  const GStr condition = FuncArgText(args, 1);
  GTraceScope trace(ThreadTracer(), kDbDeleteRecordsFunc, "table='%.128s', match='%.700s'",
                    table->GetName().c_str(), condition.c_str());
  if (!InDbTransaction()) {
    ReportWriteOutsideTransaction(dynamic_cast<GPageRequest*>(GScopeStack::Current()), kDbDeleteRecordsFunc);
  }
  if (args.GetCountOrNone() >= 3 && !FuncArg(args, 2).AsBool()) {
    trace.Printf("boolean argument evaluated to 'false', returning early");
    result.SetNumber(0, 0);
    return true;
  }
  if (condition.IsEmpty()) return true;
  try {
    // Without a current transaction the statement's own one is rolled back
    // when the statement ends: the rows counted are back after the call.
    GDBStmt statement(true, nullptr, nullptr, -1);
    statement.ExecDirect(GStr::Printf("DELETE FROM %s WHERE %s", table->GetQuotedName().c_str(), condition.c_str()));
    const long rows = statement.RowCount();
    result.SetNumber(static_cast<double>(rows), 0);
    if (rows > 0) table->SetDirty();
  } catch (GSQLExc* failure) {
    CountTransactionError(failure, kDbDeleteRecordsFunc);
    if (GErrMsg* message = failure->GetMessage()) message->SetParam("table", table->GetName());
    throw;
  }
  return true;
}
