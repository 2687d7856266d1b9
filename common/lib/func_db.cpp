// The "db" table: running a page's SQL statement with db_execute.
#include <cstdint>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/cache/cachehost.h"
#include "common/db/dbthread.h"
#include "common/funcs/funcframe.h"
#include "common/lib/dberrcount.h"
#include "common/lib/libtables.h"
#include "common/page/interpolate.h"
#include "common/page/pagerequest.h"
#include "common/page/scope.h"
#include "common/page/sqlscope.h"
#include "platform/perfcounter.h"
#include "platform/saturate.h"

namespace {

// The options of db_execute, in the order they are checked.
const FuncOptionRow kDbExecuteOptions[] = {
    {"maxrecords", 0, {ZEN_NUMBER}},
    {"startrow", 0, {ZEN_NUMBER}},
    {"rowname", 0, {ZEN_STRING}},
    {"timeout", 0, {ZEN_NUMBER}},
    {"multiple", 0, {ZEN_BOOL}},
    {"metadata", 0, {ZEN_BOOL}},
    {"dbcontext", 0, {ZEN_STRING}},
    {"use_current_transaction", 0, {ZEN_BOOL}},
    {"isolation", 0, {ZEN_STRING}},
    {"commit", 0, {ZEN_BOOL}},
    {"autodependencies", 0, {ZEN_BOOL}},
    {nullptr, 0, {}},
};

// What db_execute was asked to do, from its arguments and options.
struct DbExecuteCall {
  GStr sql;
  int maxrecords = -1;
  int startrow = 1;
  GStr rowname;
  int timeout = -1;
  bool multiple = false;
  bool metadata = false;
  GStr dbcontext;
  bool use_current_transaction = true;
  GStr isolation;
  bool commit = false;
  bool autodependencies = true;
};

// Reads the arguments: a number in the second and third place gives the
// defaults of maxrecords and startrow, any other second argument is the
// option value, checked before anything runs.
DbExecuteCall ReadDbExecuteCall(const ZenItem& args) {
  DbExecuteCall call;
  call.sql = FuncArgText(args, 0);
  const int count = args.GetCountOrNone();
  refptr<ZenItem> options;
  if (count >= 2) {
    if (FuncArg(args, 1).Type() == ZEN_NUMBER) {
      call.maxrecords = FuncArgInt(args, 1);
    } else {
      options = &FuncArg(args, 1);
      ValidateFuncArgParams(options, "db_execute", "options", kDbExecuteOptions);
    }
  }
  if (count >= 3 && FuncArg(args, 2).Type() == ZEN_NUMBER) call.startrow = FuncArgInt(args, 2);
  const auto number = [&options](const char* name, int fallback) {
    return platform::SaturateToInt32(GetHashMemberNumber(options, name, fallback));
  };
  call.maxrecords = number("maxrecords", call.maxrecords);
  call.startrow = number("startrow", call.startrow);
  if (call.startrow < 0) call.startrow = 1;
  call.rowname = GetHashMemberString(options, "rowname", GStr());
  call.timeout = number("timeout", -1);
  call.multiple = GetHashMemberBool(options, "multiple", false);
  call.metadata = GetHashMemberBool(options, "metadata", false);
  call.dbcontext = GetHashMemberString(options, "dbcontext", GStr());
  call.use_current_transaction = GetHashMemberBool(options, "use_current_transaction", true);
  call.isolation = GetHashMemberString(options, "isolation", GStr());
  call.commit = GetHashMemberBool(options, "commit", false);
  call.autodependencies = GetHashMemberBool(options, "autodependencies", true);
  return call;
}

// Milliseconds between two readings of the performance counter.
double DbExecuteElapsedMs(int64_t from, int64_t to) {
  const int64_t frequency = platform::QueryPerformanceFrequency();
  return frequency > 0 ? static_cast<double>(to - from) * 1000.0 / static_cast<double>(frequency) : 0.0;
}

// Reports D029: a statement changed rows while the page had no transaction
// open, so its change is undone when its own transaction ends. Offered to
// the request's error handling, never thrown.
void ReportDbExecuteOutsideTransaction(GPageRequest* request) {
  if (!request) return;
  refptr<GErrMsg> message = new GErrMsg('D', 29);
  message->SetParam("func", "db_execute");
  GExcHolder report(new GTransExc(message.get(), true));
  report->Handled();
  request->HandleError(report.get(), nullptr);
}

// The rows of the current result set: one copy of the scope's "record" per
// row, named "record", "record2", ... or as rowname says; the loop ends at
// maxrecords or when the client is gone.
refptr<ZenItem> ReadDbExecuteRows(GSQLScope& scope, GScopeStack* stack, GPageRequest* request, const GStr& rowname) {
  refptr<ZenItem> rows = ZenItem::List();
  const bool interpolated = rowname.Find('$') >= 0;
  GStr row_name = "record";
  bool row = scope.First();
  while ((!request || request->CanContinue()) && row && scope.Allows(GIterScope::Limit::kMaxRepeat)) {
    if (const refptr<ZenItem> record = scope.GetVar("record", -1)) {
      if (interpolated) {
        row_name = InterpolateString(stack, rowname);
      } else if (!rowname.IsEmpty()) {
        if (const refptr<ZenItem> member = record->GetNamedItem(rowname)) row_name = member->GetCStr();
      }
      rows->ListAdd(*record, row_name, true);
      scope.UnsetVar("record", true, -1);
    }
    row_name = GStr::Printf("record%d", scope.GetCounter() + 1);
    row = scope.Next();
  }
  return rows;
}

// db_execute(sql [, maxrecords [, startrow]]) and db_execute(sql, options):
// runs the SQL text as written on a statement of its own and gives the
// rows, or the affected-row count, of its first (or, with "multiple", of
// every) result set, wrapped with their description under "metadata".
bool DbExecute(ZenItem& result, ZenItem& args) {
  ClearResult(result);
  const DbExecuteCall call = ReadDbExecuteCall(args);
  GTraceScope trace(ThreadTracer(), "db_execute", "arg='%.500s'", call.sql.c_str());
  GScopeStack* stack = GScopeStack::Current();
  GPageRequest* request = dynamic_cast<GPageRequest*>(stack);
  GDBThreadLink* thread = GDBThreadLink::Current();
  const bool in_transaction = thread && thread->GetTransaction();
  bool changed_rows = false;
  const int64_t call_start = platform::QueryPerformanceCounter();
  CountingSqlErrors("db_execute", [&] {
    const refptr<GSQLScope> scope =
        new GSQLScope("tmpscope", GStr(), false, false, call.use_current_transaction,
                      call.dbcontext.IsEmpty() ? nullptr : call.dbcontext.c_str(),
                      call.isolation.IsEmpty() ? nullptr : call.isolation.c_str(), call.timeout, -1);
    const GScopePusher push(stack, scope.get());
    scope->SetLimits(0, call.maxrecords);
    scope->SetStartRow(call.startrow);
    int64_t set_start = call_start;
    scope->Init(call.sql, "record.", false, false);
    if (call.multiple) result.SetList();
    int set_number = 1;
    do {
      refptr<ZenItem> value;
      const refptr<ZenItem> metadata = ZenItem::List();
      if (scope->GetColumnCount() > 0) {
        if (call.metadata) metadata->ListAdd(*scope->GetColumnInfo(), "columns", true);
        value = ReadDbExecuteRows(*scope, stack, request, call.rowname);
        const int count = value->GetCountOrNone();
        trace.Printf("Query returned %d records", count);
        if (call.metadata) metadata->ListAdd(*ZenItem::Number(count, 0), "rows", true);
      } else {
        const long affected = scope->GetRowsAffected();
        trace.Printf("Query affected %ld rows", affected);
        if (affected > 0) changed_rows = true;
        value = ZenItem::Number(static_cast<double>(affected), 0);
        if (call.metadata) {
          metadata->ListAdd(*ZenItem::List(), "columns", true);
          metadata->ListAdd(*value, "rows", true);
        }
      }
      if (call.metadata) {
        const int64_t now = platform::QueryPerformanceCounter();
        metadata->ListAdd(*ZenItem::Number(DbExecuteElapsedMs(set_start, now), 2), "duration", true);
        set_start = now;
        const refptr<ZenItem> wrapped = ZenItem::List();
        wrapped->ListAdd(*metadata, "metadata", true);
        wrapped->ListAdd(*value, "result", true);
        value = wrapped;
      }
      if (call.multiple) {
        result.ListAdd(*value, GStr::Printf("result%d", set_number++), true);
      } else {
        result.SetData(value->GetData());
      }
    } while (call.multiple && scope->NextBatch());
    scope->Flush(call.autodependencies);
    if (call.commit) scope->Commit();
  });
  if (changed_rows && !in_transaction && !call.commit) ReportDbExecuteOutsideTransaction(request);
  return true;
}

}  // namespace

const FuncTableRow kDbFunctions[] = {
    {"db_execute", DbExecute, 1, {ZEN_STRING}},
    {"db_execute", DbExecute, 2, {ZEN_STRING, ZEN_NUMBER}},
    {"db_execute", DbExecute, 3, {ZEN_STRING, ZEN_NUMBER, ZEN_NUMBER}},
    {"db_execute", DbExecute, 2, {ZEN_STRING, ZEN_LIST}},
    {"db_execute", DbExecute, 2, {ZEN_STRING, ZEN_HASH}},
    {nullptr, nullptr, 0, {}},
};
