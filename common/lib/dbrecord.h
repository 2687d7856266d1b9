// The frame shared by the record-source built-ins (db_create_record and the
// functions that update or delete one record): reading the table name, the
// record source and the options, opening the statement and finding the
// table, refusing members that are no columns, gathering the per-column
// errors, and the finishing rule (commit, or D029 to the request).
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "common/base/errmsg.h"
#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "common/base/zendata.h"
#include "common/db/autocommit.h"
#include "common/page/zenfuncs.h"

class GDBStmt;
class GDBTable;
class GTraceScope;
struct GDBColumn;

// What a record-source built-in was asked to do, from its arguments and
// the options the frame reads.
struct DbRecordCall {
  const char* func = "";
  GStr table_name;
  // The variable the record source was named by, or the list or hash
  // argument's own name.
  GStr base_name;
  // The record source; null until it was looked up by its name.
  refptr<ZenItem> source;
  // The option value (null when none was given).
  refptr<ZenItem> options;
  bool always_true = true;
  bool strict = false;
  GStr dbcontext;
  bool use_current_transaction = true;
  GStr isolation;
  bool commit = false;
};

// Returns when name is an SQL table name (see IsSqlIdentifierName); any
// other text is refused before it reaches a statement: D001 (a function
// error with "func" and "table" = name, not counted).
void RequireDbTableIdentifier(const GStr& name, const char* func);

// The table of the name in the context of the thread's current
// transaction, else of the default context; D001 (a function error with
// "func" and "table" = name, not counted) for a name that is no identifier
// and when the context knows none.
refptr<GDBTable> FindCurrentDbTable(const GStr& name, const char* func);

// The record built-ins, rows of kDbRecordFunctions.
bool DbCountRecords(ZenItem& result, ZenItem& args);
bool DbCreateRecord(ZenItem& result, ZenItem& args);
bool DbDeleteRecords(ZenItem& result, ZenItem& args);
bool DbDeleteSingleRecord(ZenItem& result, ZenItem& args);
bool DbGetRecord(ZenItem& result, ZenItem& args);
bool DbUpdateRecord(ZenItem& result, ZenItem& args);

// Assigns a value to a request variable (nothing without a request).
void SetDbRequestVariable(const GStr& name, ZenItem* value);

// The first steps of a call: result false, the table name, the base name
// and a record source given as the argument.
void ReadDbRecordNames(ZenItem& result, ZenItem& args, const char* func, DbRecordCall& call);
// The next steps, inside the call's trace scope: the option check against
// option_table and "really". Returns false when "really" is false: the
// result is then "always_true" and nothing else is to be done.
bool ReadDbRecordOptions(ZenItem& result, ZenItem& args, const FuncOptionRow* option_table, DbRecordCall& call,
                         GTraceScope& trace);

// The statement of a call, the table it writes (D001, counted, for a name
// that is no identifier, before any statement, and when the context has
// none of the name), and the record source looked up by name (D003 when it
// is neither a list nor a hash).
struct DbRecordTarget {
  std::unique_ptr<GDBStmt> statement;
  refptr<GDBTable> table;
};
DbRecordTarget OpenDbRecordTarget(DbRecordCall& call);

// The table's columns in table order, copied: the table's own records may
// be read again by another thread while a call runs.
std::vector<GDBColumn> CopyDbColumns(const GDBTable& table);

// Raises the error count of the thread's current transaction and throws a
// GTransExc over message.
[[noreturn]] void ThrowCountedDbError(GErrMsg* message);

// Returns when every member of source names a column of table; otherwise
// throws D037 (counted) listing the others.
void ThrowFieldsNotInDatabase(const char* func, GDBTable& table, const ZenItem& source);

// The per-column errors of one walk over the columns: each is made whole,
// the first is kept, the later ones are dropped; after the walk the kept
// one is thrown (counted).
class DbGatheredError {
 public:
  // source may be null (its text form is then empty); it must outlive the
  // walk.
  DbGatheredError(const char* func, const GStr& table_name, const GStr& base_name, const ZenItem* source);

  // A new error D<number> with the field text, "func", "field" = column
  // name and the detail line naming the table and the record source; the
  // caller adds its own parameters.
  GErrMsg& Column(int number, const GStr& field_name, const GStr& column_name);
  // Keeps message when no error was kept yet.
  void Keep(GErrMsg* message);
  bool Any() const { return first_ != nullptr; }
  // The detail line naming the table and the record source, made when an
  // error needs it: the source's text form holds every value of the record
  // (a file's bytes among them), which a call that does not fail never makes.
  GStr Detail() const;
  const GErrMsg* First() const { return first_.get(); }
  // Throws the kept error, when there is one.
  void ThrowIfAny();

 private:
  const char* func_;
  GStr table_name_;
  GStr base_name_;
  const ZenItem* source_;
  refptr<GErrMsg> first_;
  // An error made after the first one: it is built whole and dropped.
  refptr<GErrMsg> dropped_;
};

// Lets each statement of the call commit itself as it runs (see
// GDBAutoCommit) when that changes nothing the page can see: the statement
// runs in a level of its own that the call commits after its write, the
// connection reads committed data (its statements then see no more inside
// one transaction than as transactions of their own), and the DBMS is not
// SQL Server, whose lock hints hold only until the transaction ends.
// Nothing otherwise. Reset it before a write that another statement must
// follow, so that a failure of that one still undoes the write.
void CommitDbStatementsAsTheyRun(GDBStmt& statement, const DbRecordCall& call,
                                 std::optional<GDBAutoCommit>& auto_commit);

// After the statement ran: commits with "commit"; without it, when the
// statement began its own transaction, hands D029 to the request's error
// handling (the write is undone when the statement ends).
void FinishDbWrite(GDBStmt& statement, const DbRecordCall& call);
