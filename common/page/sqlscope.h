// GSQLScope: the loop scope through which a page walks the rows of an SQL
// statement. Each row sets one variable per result column (base name, the
// table name when asked for, then the column name); the scope also moves
// through further result sets, skips what is left of a statement, describes
// its columns as values and records the tables it read as dependencies of
// the cached output being generated.
#pragma once

#include <cstdint>
#include <vector>

#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "common/db/dbstmt.h"
#include "common/page/iterscope.h"

class ZenHash;
class ZenItem;

class GSQLScope : public GIterScope {
 public:
  // The statement options go to the GDBStmt (context: null for the default);
  // the deadlock mode to its ExecDirect.
  GSQLScope(const GStr& name, const GStr& alias, bool strict, bool read_only, bool use_current_trans,
            const char* context, const char* isolation, int query_timeout, int deadlock_mode);
  ~GSQLScope() override;
  GSQLScope(const GSQLScope&) = delete;
  GSQLScope& operator=(const GSQLScope&) = delete;

  // Runs the SQL text (leading white space skipped; an empty text leaves no
  // columns). With skip_nongenerating, results without columns are passed
  // over until one has columns.
  void Init(const GStr& sql, const GStr& base_name, bool use_table_names, bool skip_nongenerating);
  // Starts the loop, dropping the rows before the start row, and delivers
  // the first row; true when a row was delivered.
  bool First() override;
  bool Next() override;
  // Moves to the next result set; true when there is one.
  bool NextBatch();
  // Skips the remaining result sets; with finish, the statement's affected
  // rows are settled.
  void Flush(bool finish);
  // Ends the current statement (its errors dropped) and forgets its columns.
  void Reset();
  // Commits the statement's connection.
  void Commit();

  // The description of column index (0-based) as a list of named items, or
  // null outside the columns.
  refptr<ZenItem> DescribeColumn(int index) const;
  // The description of the column named name (any case), or null.
  refptr<ZenItem> FindColumn(const GStr& name) const;
  // One description per column, each named by its column.
  refptr<ZenItem> GetColumnInfo() const;

  // The 1-based number of the first row to deliver.
  void SetStartRow(int row) { start_row_ = row; }
  // Whether the tables of the result columns become dependencies of the
  // object being generated (on by default); set before Init.
  void SetAutoDependencies(bool on) { auto_dependencies_ = on; }
  int GetColumnCount() const { return column_count_; }
  int GetRowsAffected() const { return rows_affected_; }
  GDBStmt& Statement() { return statement_; }

 private:
  // The driver's description, the column's table (known only while a
  // cacheable object is generated) and the variable a row sets.
  struct Column : GDBStmt::ColumnDescription {
    GStr table;
    GStr variable;
    // A variable without a path is found by its lower-cased name and its
    // table hash, for a row read in place.
    bool plain = false;
    GStr key;
    uint32_t hash = 0;
    // The variable's item in the scope's own table, found by name once
    // (see ColumnSlot); null until then.
    ZenItem* slot = nullptr;
  };

  // Reads the column descriptions of the current result set.
  void DescribeColumns();
  // Fetches and stores a row when go_ahead; otherwise (or at the end) gives
  // the columns empty values while the minimum count is not passed.
  bool DeliverRow(bool go_ahead);
  // The item of a plain column's variable in the scope's own table, or
  // null (not set yet, or found through an alias or a computed value). It
  // is looked up by name once and kept while the table is the same at the
  // same version (no variable has left it, so the node and its item stay):
  // a row reaches each variable without a lookup.
  ZenItem* ColumnSlot(Column& column);
  // Reads the row's value of the column into the payload its variable holds
  // from the row before, when nothing else shares that payload: a row then
  // allocates nothing for the values a page only writes. False when the
  // value must be stored anew.
  bool ReadInPlace(Column& column, SQLUSMALLINT number);

  int column_count_ = 0;
  int rows_affected_ = 0;
  int start_row_ = 1;
  bool auto_dependencies_ = true;
  std::vector<Column> columns_;
  // The table and version under which the columns' slots were found.
  const ZenHash* slot_table_ = nullptr;
  uint64_t slot_version_ = 0;
  GStr base_name_;
  bool use_table_names_ = false;
  int deadlock_mode_ = -1;
  bool statement_open_ = false;
  GDBStmt statement_;
};
