// The "db" table: running a page's SQL statement with db_execute, and the
// functions that look at or act on the thread's transactions and the
// configured database contexts.
#include <cstdint>
#include <memory>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/datetime.h"
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/cache/cachehost.h"
#include "common/db/connmask.h"
#include "common/db/dbconn.h"
#include "common/db/dbcontext.h"
#include "common/db/dbhost.h"
#include "common/db/dbthread.h"
#include "common/db/dbtrans.h"
#include "common/funcs/funcframe.h"
#include "common/funcs/funcshost.h"
#include "common/lib/dberrcount.h"
#include "common/lib/libtables.h"
#include "common/page/interpolate.h"
#include "common/page/pagepart.h"
#include "common/page/pagerequest.h"
#include "common/page/pagethread.h"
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

// The profile entry of one db_execute call, when the tracer asks for
// per-part profiling and a page part is being generated: the call's time
// from start to end, booked under the part's location followed by
// " in db_execute()" with the running number taken at the start.
class DbExecuteProfile {
 public:
  DbExecuteProfile() {
    GTracer* tracer = ThreadTracer();
    if (!tracer || !(tracer->GetFlags() & kTraceProfileParts)) return;
    GPageThreadLink* thread = GPageThreadLink::Current(false);
    const GPagePart* part = thread ? thread->GetCurrentPart() : nullptr;
    if (!part) return;
    thread_ = thread;
    name_ = part->GetLocation() + " in db_execute()";
    seq_ = thread->NextProfileSeq();
    start_ = platform::QueryPerformanceCounter();
  }
  // Books the time since the start; nothing when no name was formed.
  void Book() const {
    if (thread_) thread_->GetProfNode(seq_, name_, platform::QueryPerformanceCounter() - start_);
  }

 private:
  GPageThreadLink* thread_ = nullptr;
  GStr name_;
  uint32_t seq_ = 0;
  int64_t start_ = 0;
};

// The bytes of the texts and binaries a row holds.
double DbExecuteRowBytes(const ZenItem& record) {
  double bytes = 0;
  const int count = record.GetCountOrNone();
  for (int i = 0; i < count; ++i) {
    const refptr<ZenItem> column = record.GetListItem(i);
    if (column && (column->Type() == ZEN_STRING || column->Type() == ZEN_BINARY)) {
      bytes += static_cast<double>(column->GetData()->AsString().GetLength());
    }
  }
  return bytes;
}

// The rows of the current result set: one copy of the scope's "record" per
// row, named "record", "record2", ... or as rowname says; the loop ends at
// maxrecords or when the client is gone. The rows of every result set of
// the call together are held whole: held_bytes counts their texts, and a
// row that would take them past the value size limit fails with W037
// ("Value too large") instead of growing the process without bound.
refptr<ZenItem> ReadDbExecuteRows(GSQLScope& scope, GScopeStack* stack, GPageRequest* request, const GStr& rowname,
                                  double& held_bytes) {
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
      held_bytes += DbExecuteRowBytes(*record);
      CheckValueBytes(held_bytes);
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
  const DbExecuteProfile profile;
  try {
    const int64_t call_start = platform::QueryPerformanceCounter();
    CountingSqlErrors("db_execute", [&] {
      const refptr<GSQLScope> scope =
          new GSQLScope("tmpscope", GStr(), false, false, call.use_current_transaction,
                        call.dbcontext.IsEmpty() ? nullptr : call.dbcontext.c_str(),
                        call.isolation.IsEmpty() ? nullptr : call.isolation.c_str(), call.timeout, -1);
      const GScopePusher push(stack, scope.get());
      scope->SetLimits(0, call.maxrecords);
      scope->SetStartRow(call.startrow);
      scope->SetAutoDependencies(call.autodependencies);
      int64_t set_start = call_start;
      scope->Init(call.sql, "record.", false, false);
      if (call.multiple) result.SetList();
      int set_number = 1;
    double held_bytes = 0;
      do {
        refptr<ZenItem> value;
        const refptr<ZenItem> metadata = ZenItem::List();
        if (scope->GetColumnCount() > 0) {
          if (call.metadata) metadata->ListAdd(*scope->GetColumnInfo(), "columns", true);
          value = ReadDbExecuteRows(*scope, stack, request, call.rowname, held_bytes);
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
  } catch (GSQLExc*) {
    // The call's time is booked also when its statement failed.
    profile.Book();
    throw;
  }
  profile.Book();
  if (changed_rows && !in_transaction && !call.commit) ReportWriteOutsideTransaction(request, "db_execute");
  return true;
}

// The calling thread's innermost transaction level, or null.
GDBTransaction* CurrentDbTransaction() {
  GDBThreadLink* thread = GDBThreadLink::Current();
  return thread ? thread->GetTransaction() : nullptr;
}

// The context of the name (empty: the default), or null when the engine
// resolves none; an unknown name fails with D015.
refptr<GDBContext> NamedDbContext(const GStr& name) {
  GDBHost* host = GDBHost::Get();
  return host ? host->GetDBContext(name.IsEmpty() ? nullptr : name.c_str(), GStr(), false) : nullptr;
}

// What read gives from connection, or (null) from a connection of the
// context's pool, taken back afterwards.
template <typename Read>
GStr ReadWithDbConnection(GDBContext& context, GDBConn* connection, Read&& read) {
  if (connection) return read(*connection);
  const auto release = [&context](GDBConn* pooled) { context.ReleaseDBConn(pooled, -1, false); };
  const std::unique_ptr<GDBConn, decltype(release)> pooled(context.GetDBConn(nullptr, false, GStr()), release);
  return read(*pooled);
}

// Adds a text item under name: undef when the text is empty.
void AddDbText(ZenItem& list, const char* name, const GStr& text) {
  if (text.IsEmpty()) {
    list.ListAdd(ZenItem(), name, true);
  } else {
    list.ListAdd(*ZenItem::String(text), name, true);
  }
}

// Adds a number without decimals under name.
void AddDbNumber(ZenItem& list, const char* name, double value) {
  list.ListAdd(*ZenItem::Number(value, 0), name, true);
}

// Adds a local date-time of Unix time seconds under name.
void AddDbTime(ZenItem& list, const char* name, int64_t seconds) {
  ZenItem item;
  GDateTime time;
  time.SetUnixTime(seconds, false);
  item.SetDateTime(time);
  list.ListAdd(item, name, true);
}

// db_queryrefs(sql): the tables the statement reads, writes and alters.
bool DbQueryRefs(ZenItem& result, ZenItem& args) {
  ClearResult(result);
  GFuncsHost* host = GFuncsHost::Get();
  const refptr<ZenItem> tables = host ? host->AnalyzeSQLStatement(FuncArgText(args, 0)) : nullptr;
  if (tables) result.SetData(tables->GetData());
  return true;
}

// db_rollback(): rolls the current transaction back; false without one.
bool DbRollback(ZenItem& result, ZenItem&) {
  ClearResult(result);
  GDBThreadLink* thread = GDBThreadLink::Current();
  result.SetBool(thread && thread->RollbackTransaction());
  return true;
}

// db_commit(): commits the current transaction; false without one.
bool DbCommit(ZenItem& result, ZenItem&) {
  ClearResult(result);
  GDBThreadLink* thread = GDBThreadLink::Current();
  result.SetBool(thread && thread->CommitTransaction());
  return true;
}

// db_dbms_name(): the DBMS of the current transaction's context, or of the
// default context; "" when the engine resolves no context.
bool DbDbmsName(ZenItem& result, ZenItem&) {
  ClearResult(result);
  GDBTransaction* current = CurrentDbTransaction();
  refptr<GDBContext> context = current ? current->RootContext() : nullptr;
  if (!current) {
    GDBHost* host = GDBHost::Get();
    context = host ? host->GetDBContext(nullptr, GStr(), true) : nullptr;
  }
  GStr name;
  if (context && context->IsConfigured()) {
    name = ReadWithDbConnection(*context, current ? current->GetConn() : nullptr,
                                [&context](GDBConn& connection) { return context->GetDBMSName(connection); });
  }
  result.SetString(name.c_str(), static_cast<long>(name.GetLength()));
  return true;
}

// db_errorcount(): the current transaction's error count, -1 without one.
bool DbErrorCount(ZenItem& result, ZenItem&) {
  ClearResult(result);
  GDBTransaction* current = CurrentDbTransaction();
  result.SetNumber(current ? current->RootErrorCount() : -1, 0);
  return true;
}

// db_colinfo([column]): the column descriptions of the innermost SQL
// result, or of one column by 0-based index or by name (an empty list when
// there is no such column).
bool DbColInfo(ZenItem& result, ZenItem& args) {
  ClearResult(result);
  GScopeStack* stack = GScopeStack::Current();
  GSQLScope* scope = stack ? stack->FindSQLScope() : nullptr;
  if (!scope) {
    refptr<GErrMsg> message = new GErrMsg('S', 1);
    message->SetParam("func", "db_colinfo");
    message->AddDetail("db_colinfo can only be used within an active ZSQL-tag");
    throw new GTransExc(message.get(), true);
  }
  refptr<ZenItem> info;
  if (args.GetCountOrNone() <= 0) {
    info = scope->GetColumnInfo();
  } else if (FuncArg(args, 0).Type() == ZEN_NUMBER) {
    info = scope->DescribeColumn(FuncArgInt(args, 0));
  } else {
    info = scope->FindColumn(FuncArgText(args, 0));
  }
  if (!info) info = ZenItem::List();
  result.SetData(info->GetData());
  return true;
}

// The description of one transaction level: its root's context, counts and
// times, and its own query time-out.
refptr<ZenItem> DescribeDbTransaction(GDBTransaction& level) {
  refptr<ZenItem> info = ZenItem::List();
  GDBContext* context = level.RootContext();
  GDBConn* connection = level.GetConn();
  AddDbText(*info, "dbcontext", context ? context->GetDisplayName() : GStr());
  if (context && !context->GetConnectionString().IsEmpty()) {
    info->ListAdd(*ZenItem::String(MaskConnectionPasswords(context->GetConnectionString())), "connstring", true);
  }
  AddDbNumber(*info, "errcount", level.RootErrorCount());
  AddDbNumber(*info, "statement_count", connection ? connection->GetStatementCount() : 0);
  AddDbNumber(*info, "rows_affected", connection ? connection->GetRowsAffected() : 0);
  AddDbNumber(*info, "query_timeout", level.GetQueryTimeout());
  if (connection) connection->QueryConnectionId();
  AddDbNumber(*info, "connection_id", connection ? connection->GetConnectionId() : 0);
  AddDbTime(*info, "started", level.RootStartTime());
  if (connection && connection->GetLastUse() != 0) {
    AddDbTime(*info, "last_use", connection->GetLastUse());
  } else {
    info->ListAdd(ZenItem(), "last_use", true);
  }
  info->ListAdd(*level.GetInfo(), "dirty_list", true);
  return info;
}

// db_transinfo(): one description per open transaction level, innermost
// first.
bool DbTransInfo(ZenItem& result, ZenItem&) {
  ClearResult(result);
  result.SetList();
  for (GDBTransaction* level = CurrentDbTransaction(); level; level = level->GetPrevious()) {
    result.ListAdd(*DescribeDbTransaction(*level), GStr(), true);
  }
  return true;
}

// db_contextinfo(name [, show_password]): the settings, DBMS and pool of
// the named context (empty: the default); undef when none results.
bool DbContextInfo(ZenItem& result, ZenItem& args) {
  ClearResult(result);
  const refptr<GDBContext> context = NamedDbContext(FuncArgText(args, 0));
  if (!context) return true;
  const bool show_password = args.GetCountOrNone() > 1 && FuncArgBool(args, 1);
  result.SetList();
  AddDbText(result, "dbcontext", context->GetDisplayName());
  if (!context->GetConnectionString().IsEmpty()) {
    const GStr& text = context->GetConnectionString();
    result.ListAdd(*ZenItem::String(show_password ? text : MaskConnectionPasswords(text)), "connstring", true);
  }
  AddDbText(result, "dbms_name", ReadWithDbConnection(*context, nullptr, [&context](GDBConn& connection) {
              return context->GetDBMSName(connection);
            }));
  AddDbText(result, "dbms_version", ReadWithDbConnection(*context, nullptr, [&context](GDBConn& connection) {
              return context->GetDBMSVersion(connection);
            }));
  AddDbText(result, "source", context->GetSource() ? GStr(context->GetSource()) : GStr());
  AddDbText(result, "schema", context->GetSchema());
  AddDbText(result, "username", context->GetUser());
  const GStr& password = context->GetPassword();
  AddDbText(result, "password", show_password || password.IsEmpty() ? password : GStr("********"));
  AddDbNumber(result, "query_timeout", context->GetQueryTimeout());
  AddDbNumber(result, "active_connections", context->GetBusyCount());
  AddDbNumber(result, "idle_connections", context->GetIdleCount());
  AddDbNumber(result, "connection_limit", context->GetConnectionsLimit());
  AddDbNumber(result, "supported_isolations", static_cast<double>(context->GetIsolationLevels()));
  AddDbNumber(result, "default_isolation", context->GetIsolation());
  AddDbText(result, "trans_init", context->GetHook(GDBContext::kTransInit));
  AddDbText(result, "trans_exit", context->GetHook(GDBContext::kTransExit));
  AddDbText(result, "conn_init", context->GetHook(GDBContext::kConnInit));
  AddDbText(result, "conn_exit", context->GetHook(GDBContext::kConnExit));
  return true;
}

// flush_db_context(name): reads the named context's tables again; false
// when no context results.
bool FlushDbContext(ZenItem& result, ZenItem& args) {
  ClearResult(result);
  const refptr<GDBContext> context = NamedDbContext(FuncArgText(args, 0));
  if (context) context->Flush();
  result.SetBool(context != nullptr);
  return true;
}

}  // namespace

const FuncTableRow kDbFunctions[] = {
    {"db_queryrefs", DbQueryRefs, 1, {ZEN_STRING}},
    {"db_rollback", DbRollback, 0, {}},
    {"db_commit", DbCommit, 0, {}},
    {"db_dbms_name", DbDbmsName, 0, {}},
    {"db_errorcount", DbErrorCount, 0, {}},
    {"db_colinfo", DbColInfo, 0, {}},
    {"db_colinfo", DbColInfo, 1, {ZEN_NUMBER}},
    {"db_colinfo", DbColInfo, 1, {ZEN_STRING}},
    {"db_transinfo", DbTransInfo, 0, {}},
    {"db_contextinfo", DbContextInfo, 1, {ZEN_STRING}},
    {"db_contextinfo", DbContextInfo, 2, {ZEN_STRING, ZEN_BOOL}},
    {"flush_db_context", FlushDbContext, 1, {ZEN_STRING}},
    {nullptr, nullptr, 0, {}},
};

const FuncTableRow kDbExecuteFunctions[] = {
    {"db_execute", DbExecute, 1, {ZEN_STRING}},
    {"db_execute", DbExecute, 2, {ZEN_STRING, ZEN_NUMBER}},
    {"db_execute", DbExecute, 3, {ZEN_STRING, ZEN_NUMBER, ZEN_NUMBER}},
    {"db_execute", DbExecute, 2, {ZEN_STRING, ZEN_LIST}},
    {"db_execute", DbExecute, 2, {ZEN_STRING, ZEN_HASH}},
    {nullptr, nullptr, 0, {}},
};
