// The frame of the record-source built-ins: arguments, options, statement,
// table and record source, the check for members that are no columns, the
// gathered per-column error and the finishing rule.
#include <sqlext.h>

#include "common/base/exceptions.h"
#include "common/base/zenhash.h"
#include "common/base/tracer.h"
#include "common/db/dbconn.h"
#include "common/db/dbcontext.h"
#include "common/db/dbhost.h"
#include "common/db/dbstmt.h"
#include "common/db/dbtable.h"
#include "common/db/dbthread.h"
#include "common/db/dbtrans.h"
#include "common/db/sqlname.h"
#include "common/funcs/funcframe.h"
#include "common/lib/dbrecord.h"
#include "common/lib/dberrcount.h"
#include "common/lib/libtables.h"
#include "common/page/pagerequest.h"
#include "common/page/scope.h"

namespace {

// A base name without a scope part reads the input scope.
GStr DbRecordBaseName(const GStr& text) { return text.Find("::") >= 0 ? text : "input::" + text; }

// Whether an item can be a record source.
bool IsDbRecordSource(const ZenItem* item) {
  return item && (item->Type() == ZEN_LIST || item->Type() == ZEN_HASH);
}

// D001 of a record-source built-in with its table name (counted).
[[noreturn]] void ThrowDbRecordTableNotFound(const DbRecordCall& call) {
  refptr<GErrMsg> message = new GErrMsg('D', 1);
  message->SetParam("func", call.func);
  message->SetParam("table", call.table_name);
  ThrowCountedDbError(message.get());
}

}  // namespace

// Raises D001 unless IsSqlIdentifierName accepts the name. DbGetRecord and DbCountRecords call it
// before their SQL runs, since the table text becomes part of that SQL.
void RequireDbTableIdentifier(const GStr& name, const char* func) {
  if (!IsSqlIdentifierName(name.view())) FuncError('D', 1).Param("func", func).Param("table", name).Raise();
}

// Looks the table up in the root context of the thread's current transaction or, without one, in
// the context GDBHost gives. The table returned has at least one column; each other outcome is
// D001, so callers need no null check.
refptr<GDBTable> FindCurrentDbTable(const GStr& name, const char* func) {
  RequireDbTableIdentifier(name, func);
  GDBThreadLink* thread = GDBThreadLink::Current();
  GDBTransaction* current = thread ? thread->GetTransaction() : nullptr;
  refptr<GDBContext> context = current ? current->RootContext() : nullptr;
  if (!context) {
    GDBHost* host = GDBHost::Get();
    if (host) context = host->GetDBContext(nullptr, GStr(), false);
  }
  refptr<GDBTable> table = context ? context->DBTable(name, false) : nullptr;
  // A table the background reader has not reached yet is read here; one
  // the catalog does not know ends without columns.
  if (table) table->Init();
  if (!table || table->GetColumnCount() == 0) FuncError('D', 1).Param("func", func).Param("table", name).Raise();
  return table;
}

void SetDbRequestVariable(const GStr& name, ZenItem* value) {
  if (GScopeStack* stack = GScopeStack::Current()) stack->SetVariable(name, value);
}

// First step of a record-source built-in: fills the names in call, and call.source only when the
// record itself was passed. The result starts as false until a later step sets it.
void ReadDbRecordNames(ZenItem& result, ZenItem& args, const char* func, DbRecordCall& call) {
  ClearResult(result);
  result.SetBool(false);
  call.func = func;
  call.table_name = FuncArgText(args, 0);
  ZenItem& second = FuncArg(args, 1);
  if (second.Type() == ZEN_STRING) {
    // Only the name is known here; OpenDbRecordTarget fetches the variable later. "rec" becomes
    // "input::rec", while "a::rec" stays as written.
    call.base_name = DbRecordBaseName(second.GetCStr());
  } else {
    call.base_name = second.GetName();
    call.source = &second;
  }
}

// Runs after ReadDbRecordNames because the option check needs call.func. Returns false when the
// work is switched off; the result is then already set and the caller must return at once without
// touching the database.
bool ReadDbRecordOptions(ZenItem& result, ZenItem& args, const FuncOptionRow* option_table, DbRecordCall& call,
                         GTraceScope& trace) {
  // Serves as the default of the "really" option: a boolean third argument replaces it and leaves
  // call.options unset, while an options argument can carry its own "really".
  bool really = true;
  if (args.GetCountOrNone() >= 3) {
    ZenItem& third = FuncArg(args, 2);
    if (third.Type() == ZEN_BOOL) {
      really = third.AsBool();
    } else {
      call.options = &third;
      ValidateFuncArgParams(call.options, call.func, "options", option_table);
    }
  }
  // Read ahead of the other options since it is the result of the early return: with always_true
  // left out, a call switched off by "really" still gives true.
  call.always_true = GetHashMemberBool(call.options, "always_true", true);
  if (!GetHashMemberBool(call.options, "really", really)) {
    trace.Printf("option 'really' is false - returning early");
    result.SetBool(call.always_true);
    return false;
  }
  call.strict = GetHashMemberBool(call.options, "strict", false);
  call.dbcontext = GetHashMemberString(call.options, "dbcontext", GStr());
  call.use_current_transaction = GetHashMemberBool(call.options, "use_current_transaction", true);
  call.isolation = GetHashMemberString(call.options, "isolation", GStr());
  call.commit = GetHashMemberBool(call.options, "commit", false);
  return true;
}

// Opens the statement, finds the table through its connection and resolves the source. On return
// the table has columns and call.source is a list or hash, so callers dereference both unchecked.
DbRecordTarget OpenDbRecordTarget(DbRecordCall& call) {
  if (!IsSqlIdentifierName(call.table_name.view())) ThrowDbRecordTableNotFound(call);
  DbRecordTarget target;
  target.statement = std::make_unique<GDBStmt>(call.use_current_transaction,
                                               call.dbcontext.IsEmpty() ? nullptr : call.dbcontext.c_str(),
                                               call.isolation.IsEmpty() ? nullptr : call.isolation.c_str(), -1);
  // Asking the statement's own connection matters when the dbcontext option names another context:
  // the columns must be those of the database the SQL runs in.
  GDBContext* context = target.statement->GetConnection()->GetContext();
  target.table = context ? context->DBTable(call.table_name, false) : nullptr;
  // A table the background reader has not reached yet is read here; one
  // the catalog does not know ends without columns.
  if (target.table) target.table->Init();
  if (!target.table || target.table->GetColumnCount() == 0) {
    // Gets the first chance to raise its own error; when it returns, the ordinary D001 follows.
    if (context) context->ThrowIfSqliteSchemaEmpty(target.statement->GetConnection(), target.table.get());
    ThrowDbRecordTableNotFound(call);
  }
  if (!call.source) {
    GScopeStack* stack = GScopeStack::Current();
    if (stack) call.source = stack->GetVariable(call.base_name, -1);
  }
  if (!IsDbRecordSource(call.source.get())) {
    refptr<GErrMsg> message = new GErrMsg('D', 3);
    message->SetParam("func", call.func);
    message->SetParam("basename", call.base_name);
    message->AddDetail(GStr::Printf("table: %.64s", target.table->GetName().c_str()));
    ThrowCountedDbError(message.get());
  }
  return target;
}

// Copies the columns by value and leaves out null entries, so a position in the result can differ
// from the table's column number. DbUpdateRecord keeps pointers into its copy while the statement
// runs.
std::vector<GDBColumn> CopyDbColumns(const GDBTable& table) {
  std::vector<GDBColumn> columns;
  for (int i = 0; i < table.GetColumnCount(); ++i) {
    if (const GDBColumn* column = table.GetColumn(i)) columns.push_back(*column);
  }
  return columns;
}

// Adds one error to the thread's current transaction before throwing; without a transaction the
// exception is thrown uncounted.
void ThrowCountedDbError(GErrMsg* message) {
  if (GDBThreadLink* thread = GDBThreadLink::Current()) {
    if (GDBTransaction* current = thread->GetTransaction()) current->AddError();
  }
  throw new GTransExc(message, true);
}

// Collects the name of each member that FindColumn does not know and raises one D037 for all of
// them. Members id, foo and bar over a table with only id give "foo, bar". Returns quietly when no
// name was collected, also for a source without data.
void ThrowFieldsNotInDatabase(const char* func, GDBTable& table, const ZenItem& source) {
  GStr fields;
  const auto check = [&](const GStr& name) {
    if (table.FindColumn(name)) return;
    if (!fields.IsEmpty()) fields += ", ";
    fields += name;
  };
  if (source.Type() == ZEN_LIST) {
    for (int i = 0; i < source.GetCountOrNone(); ++i) check(source.GetListItem(i)->GetName());
  } else if (const ZenHash* hash = source.GetData() ? source.GetData()->GetHash() : nullptr) {
    ZenHash::Walker walker(*hash);
    while (const GVarNode* node = walker.Next()) check(node->GetName());
  }
  if (fields.IsEmpty()) return;
  refptr<GErrMsg> message = new GErrMsg('D', 37);
  message->SetParam("func", func);
  message->SetParam("table", table.GetName());
  message->SetParam("fields", fields);
  ThrowCountedDbError(message.get());
}

DbGatheredError::DbGatheredError(const char* func, const GStr& table_name, const GStr& base_name,
                                 const ZenItem* source)
    : func_(func), table_name_(table_name), base_name_(base_name), source_(source) {}

// Reads like "table: t, basename: input::rec=" followed by the source's text, and ends at the "="
// when there is no source.
GStr DbGatheredError::Detail() const {
  GStr detail = GStr::Printf("table: %.64s, basename: %.128s=", table_name_.c_str(), base_name_.c_str());
  if (source_) detail += source_->GetCStr();
  return detail;
}

// Records an error for one column and hands the message back so that the caller can add to it. Use
// the reference at once, as a later error may replace the kept message.
GErrMsg& DbGatheredError::Column(int number, const GStr& field_name, const GStr& column_name) {
  refptr<GErrMsg> message = new GErrMsg('D', number, field_name.c_str());
  message->SetParam("func", func_);
  message->SetParam("field", column_name);
  message->AddDetail(Detail());
  Keep(message.get());
  return *message;
}

// The first message is the one ThrowIfAny raises. Later ones go to dropped_, each replacing the
// one before: with three errors first_ holds the first and dropped_ the third.
void DbGatheredError::Keep(GErrMsg* message) {
  if (first_) {
    dropped_ = message;
  } else {
    first_ = message;
  }
}

// Called once the columns have been walked, so several faulty columns give one exception and one
// counted error.
void DbGatheredError::ThrowIfAny() {
  if (first_) ThrowCountedDbError(first_.get());
}

// Fills auto_commit only when the commit option is set, the statement is outside the transaction,
// the context reports SQL Server version 0 and the connection runs read committed. The object sits
// in the caller's optional, so the caller decides how long it lives.
void CommitDbStatementsAsTheyRun(GDBStmt& statement, const DbRecordCall& call,
                                 std::optional<GDBAutoCommit>& auto_commit) {
  if (statement.UsesTransaction() || !call.commit) return;
  GDBConn& connection = *statement.GetConnection();
  const GDBContext* context = connection.GetContext();
  if (!context || context->GetSqlServerVersion() != 0) return;
  if (!connection.RunsReadCommitted()) return;
  auto_commit.emplace(connection);
}

// Last step of a write: commits when asked to; otherwise a statement that uses the transaction is
// left for that transaction to settle, and one that does not is reported.
void FinishDbWrite(GDBStmt& statement, const DbRecordCall& call) {
  if (call.commit) {
    statement.GetConnection()->Commit();
    return;
  }
  if (statement.UsesTransaction()) return;
  ReportWriteOutsideTransaction(dynamic_cast<GPageRequest*>(GScopeStack::Current()), call.func);
}

// One row for each accepted argument list. A record-source function has twelve: three source
// types, each with no third argument, a boolean, a list or a hash. ReadDbRecordOptions takes a
// third argument that is not a boolean as the options, so a new type here needs a branch there.
const FuncTableRow kDbRecordFunctions[] = {
    {"db_count_records", DbCountRecords, 1, {ZEN_STRING}},
    {"db_count_records", DbCountRecords, 2, {ZEN_STRING, ZEN_STRING}},
    {"db_create_record", DbCreateRecord, 2, {ZEN_STRING, ZEN_STRING}},
    {"db_create_record", DbCreateRecord, 3, {ZEN_STRING, ZEN_STRING, ZEN_BOOL}},
    {"db_create_record", DbCreateRecord, 3, {ZEN_STRING, ZEN_STRING, ZEN_LIST}},
    {"db_create_record", DbCreateRecord, 3, {ZEN_STRING, ZEN_STRING, ZEN_HASH}},
    {"db_create_record", DbCreateRecord, 2, {ZEN_STRING, ZEN_LIST}},
    {"db_create_record", DbCreateRecord, 3, {ZEN_STRING, ZEN_LIST, ZEN_BOOL}},
    {"db_create_record", DbCreateRecord, 3, {ZEN_STRING, ZEN_LIST, ZEN_LIST}},
    {"db_create_record", DbCreateRecord, 3, {ZEN_STRING, ZEN_LIST, ZEN_HASH}},
    {"db_create_record", DbCreateRecord, 2, {ZEN_STRING, ZEN_HASH}},
    {"db_create_record", DbCreateRecord, 3, {ZEN_STRING, ZEN_HASH, ZEN_BOOL}},
    {"db_create_record", DbCreateRecord, 3, {ZEN_STRING, ZEN_HASH, ZEN_LIST}},
    {"db_create_record", DbCreateRecord, 3, {ZEN_STRING, ZEN_HASH, ZEN_HASH}},
    {"db_update_record", DbUpdateRecord, 2, {ZEN_STRING, ZEN_STRING}},
    {"db_update_record", DbUpdateRecord, 3, {ZEN_STRING, ZEN_STRING, ZEN_BOOL}},
    {"db_update_record", DbUpdateRecord, 3, {ZEN_STRING, ZEN_STRING, ZEN_LIST}},
    {"db_update_record", DbUpdateRecord, 3, {ZEN_STRING, ZEN_STRING, ZEN_HASH}},
    {"db_update_record", DbUpdateRecord, 2, {ZEN_STRING, ZEN_LIST}},
    {"db_update_record", DbUpdateRecord, 3, {ZEN_STRING, ZEN_LIST, ZEN_BOOL}},
    {"db_update_record", DbUpdateRecord, 3, {ZEN_STRING, ZEN_LIST, ZEN_LIST}},
    {"db_update_record", DbUpdateRecord, 3, {ZEN_STRING, ZEN_LIST, ZEN_HASH}},
    {"db_update_record", DbUpdateRecord, 2, {ZEN_STRING, ZEN_HASH}},
    {"db_update_record", DbUpdateRecord, 3, {ZEN_STRING, ZEN_HASH, ZEN_BOOL}},
    {"db_update_record", DbUpdateRecord, 3, {ZEN_STRING, ZEN_HASH, ZEN_LIST}},
    {"db_update_record", DbUpdateRecord, 3, {ZEN_STRING, ZEN_HASH, ZEN_HASH}},
    {"db_delete_single_record", DbDeleteSingleRecord, 2, {ZEN_STRING, ZEN_STRING}},
    {"db_delete_single_record", DbDeleteSingleRecord, 3, {ZEN_STRING, ZEN_STRING, ZEN_BOOL}},
    {"db_delete_single_record", DbDeleteSingleRecord, 3, {ZEN_STRING, ZEN_STRING, ZEN_LIST}},
    {"db_delete_single_record", DbDeleteSingleRecord, 3, {ZEN_STRING, ZEN_STRING, ZEN_HASH}},
    {"db_delete_single_record", DbDeleteSingleRecord, 2, {ZEN_STRING, ZEN_LIST}},
    {"db_delete_single_record", DbDeleteSingleRecord, 3, {ZEN_STRING, ZEN_LIST, ZEN_BOOL}},
    {"db_delete_single_record", DbDeleteSingleRecord, 3, {ZEN_STRING, ZEN_LIST, ZEN_LIST}},
    {"db_delete_single_record", DbDeleteSingleRecord, 3, {ZEN_STRING, ZEN_LIST, ZEN_HASH}},
    {"db_delete_single_record", DbDeleteSingleRecord, 2, {ZEN_STRING, ZEN_HASH}},
    {"db_delete_single_record", DbDeleteSingleRecord, 3, {ZEN_STRING, ZEN_HASH, ZEN_BOOL}},
    {"db_delete_single_record", DbDeleteSingleRecord, 3, {ZEN_STRING, ZEN_HASH, ZEN_LIST}},
    {"db_delete_single_record", DbDeleteSingleRecord, 3, {ZEN_STRING, ZEN_HASH, ZEN_HASH}},
    {"db_delete_records", DbDeleteRecords, 2, {ZEN_STRING, ZEN_STRING}},
    {"db_delete_records", DbDeleteRecords, 3, {ZEN_STRING, ZEN_STRING, ZEN_BOOL}},
    {"db_get_record", DbGetRecord, 2, {ZEN_STRING, ZEN_STRING}},
    {"db_get_record", DbGetRecord, 2, {ZEN_STRING, ZEN_NUMBER}},
    {nullptr, nullptr, 0, {}},
};
