// The SQL result scope: statement, result sets, rows as variables and
// column descriptions.
#include "common/page/sqlscope.h"

#include <sqlext.h>

#include <string_view>

#include "common/base/exceptions.h"
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/base/zenhash.h"
#include "common/cache/cachehost.h"
#include "common/cache/cacheobj.h"
#include "common/db/dbconn.h"
#include "common/page/pagethread.h"

namespace {

// The ODBC column attribute that names a column's table.
constexpr SQLUSMALLINT kTableNameAttribute = 15;

// The cached object the thread generates when its output may be cached
// (its table dependencies are then recorded), else null.
GCacheObj* CacheableGenerator() {
  GCacheThreadLink* link = GCacheThreadLink::Current();
  GCacheObj* generator = link ? link->GetGenerator() : nullptr;
  return generator && generator->GetCacheable() != GCacheObj::kNotCacheable ? generator : nullptr;
}

const char* YesNo(bool flag) { return flag ? "true" : "false"; }

}  // namespace

GSQLScope::GSQLScope(const GStr& name, const GStr& alias, bool strict, bool read_only, bool use_current_trans,
                     const char* context, const char* isolation, int query_timeout, int deadlock_mode)
    : GIterScope(name, alias, strict, read_only),
      deadlock_mode_(deadlock_mode),
      statement_(use_current_trans, context, isolation, query_timeout) {
  GTraceScope trace(ThreadTracer(), "GSQLScope::GSQLScope", "scope='%s'", name.c_str());
}

GSQLScope::~GSQLScope() {
  GTraceScope trace(ThreadTracer(), "GSQLScope::~GSQLScope");
  Reset();
}

void GSQLScope::Init(const GStr& sql, const GStr& base_name, bool use_table_names, bool skip_nongenerating) {
  GTraceScope trace(ThreadTracer(), "GSQLScope::Init", "basename='%s', use_tablenames=%s, skip_nongenerating_results=%s",
                    base_name.c_str(), YesNo(use_table_names), YesNo(skip_nongenerating));
  // Reset runs off whatever an earlier Init left open, so one scope can run several statements in
  // turn.
  Reset();
  base_name_ = base_name;
  use_table_names_ = use_table_names;
  // The statement is the text after its leading blanks, to its last byte:
  // a NUL byte inside it reaches the statement, which refuses it.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t start = 0;
  while (start < sql.GetLength() && blank(sql[start])) ++start;
  // Text of blanks alone runs nothing. Reset has left no columns and a closed statement, so First,
  // Next and NextBatch all return false.
  if (start == sql.GetLength()) return;
  statement_.ExecDirect(sql.Mid(start), deadlock_mode_);
  // Set only once ExecDirect has returned: when it throws, Flush and NextBatch leave the statement
  // alone.
  statement_open_ = true;
  if (skip_nongenerating) {
    // For an UPDATE followed by a SELECT, the first result has 0 columns and is passed over, and
    // the SELECT is described. If no result has columns, the scope stays as Reset left it, with
    // rows_affected_ at 0.
    while (statement_.NumResultCols() == 0) {
      statement_.RowCount();
      if (!statement_.MoreResults()) return;
    }
  }
  DescribeColumns();
}

// Prepares the scope for the statement's current result set; Init and NextBatch call it before
// rows are fetched. A row count is taken only from a result without columns.
void GSQLScope::DescribeColumns() {
  column_count_ = statement_.NumResultCols();
  rows_affected_ = column_count_ == 0 ? static_cast<int>(statement_.RowCount()) : 0;
  // Fresh elements also drop the slots of the previous result, which ColumnSlot would otherwise
  // keep while the table's version stays the same.
  columns_.assign(column_count_, Column{});
  GCacheObj* generator = CacheableGenerator();
  GStr previous_table;
  for (int i = 0; i < column_count_; ++i) {
    const auto column_number = static_cast<SQLUSMALLINT>(i + 1);
    Column& column = columns_[i];
    static_cast<GDBStmt::ColumnDescription&>(column) = statement_.DescribeCol(column_number);
    if (generator) {
      column.table = statement_.ColAttributes(column_number, kTableNameAttribute);
      // Only a change of table from one column to the next is reported: columns from A, A, B, A
      // report A, B, A.
      if (auto_dependencies_ && !column.table.IsEmpty() && column.table != previous_table) {
        GPageThreadLink* link = GPageThreadLink::Current(false);
        if (link) link->UsesCachedObject(column.table.c_str());
      }
      previous_table = column.table;
    }
    column.variable = base_name_;
    // Base name "q.", table "Orders" and column "Id" give "q.Orders.Id".
    if (use_table_names_ && !column.table.IsEmpty()) column.variable += column.table + ".";
    column.variable += column.name;
    // SetVar reads a "." or a backslash as path syntax, so such a name has no single table entry
    // that a slot could point to.
    column.plain = column.variable.view().find_first_of(".\\") == std::string_view::npos;
    // PeekVar wants the lower-cased name and its hash; both are worked out once per result instead
    // of once per row.
    column.key = column.variable;
    column.key.MakeLower();
    column.hash = ZenHash::KeyHash(column.key.view());
  }
  // Each row's values are fetched into buffers bound once per result.
  std::vector<GDBStmt::ReadColumn> reads(columns_.size());
  for (size_t i = 0; i < columns_.size(); ++i) reads[i] = {columns_[i].sql_type, columns_[i].decimals};
  statement_.BindReadColumns(reads);
}

bool GSQLScope::First() {
  GTraceScope trace(ThreadTracer(), "GSQLScope::First");
  const bool go_ahead = GIterScope::First();
  if (go_ahead && column_count_ > 0) {
    // With a start row of 3, two rows are fetched and dropped, and DeliverRow then fetches the
    // third.
    while (start_row_ > 1) {
      --start_row_;
      // A result set shorter than the start row keeps the rest of the
      // count for the next result set of the batch.
      if (!statement_.Fetch()) return DeliverRow(false);
    }
    start_row_ = 0;
  }
  return DeliverRow(go_ahead);
}

bool GSQLScope::Next() { return DeliverRow(GIterScope::Next()); }

// Fetches one row and stores each column by the cheapest way that works: into the existing
// payload, into the existing item, or through SetVar. True means the variables are ready for a
// pass.
bool GSQLScope::DeliverRow(bool go_ahead) {
  if (column_count_ == 0) return false;
  if (go_ahead && statement_.Fetch()) {
    for (int i = 0; i < column_count_; ++i) {
      Column& column = columns_[i];
      const auto number = static_cast<SQLUSMALLINT>(i + 1);
      if (ReadInPlace(column, number)) continue;
      refptr<ZenItem> value = statement_.ReadData(number, column.sql_type, column.decimals);
      // As SetVar stores it in a variable that is set: the handle takes the
      // payload.
      if (ZenItem* slot = ColumnSlot(column)) {
        // The item itself stays in the table, so the slot remains good for the next row.
        slot->SetData(value->GetData());
      } else {
        // Reached when the variable does not exist yet, its name is a path or the scope is an
        // alias. Forced, since a read-only scope must still take its own columns.
        SetVar(column.variable, value.get(), true);
      }
    }
    return true;
  }
  // Without a row, passes up to the minimum repeat still run on empty strings: with a minimum of
  // 3, a counter of 3 returns true and 4 returns false.
  if (GetCounter() <= GetMinRepeat()) {
    for (const Column& column : columns_) SetVar(base_name_ + column.name, ZenItem::String("").get(), true);
  }
  return false;
}

// The stored item of the column's variable, or null when it must go through SetVar. It is looked
// up once and then remembered in the column.
ZenItem* GSQLScope::ColumnSlot(Column& column) {
  const ZenHash* table = PlainTable();
  if (!column.plain || !table) return nullptr;
  // Another version means an entry may have left the table and its item may be gone. All slots
  // share this one table and version, so they are dropped together.
  if (table != slot_table_ || table->Version() != slot_version_) {
    for (Column& each : columns_) each.slot = nullptr;
    slot_table_ = table;
    slot_version_ = table->Version();
  }
  if (!column.slot) {
    refptr<ZenItem> keep;
    ZenItem* found = PeekVar(column.key, column.hash, keep);
    // An item that came with a reference in keep is not remembered, because that reference ends
    // with this block.
    if (!keep) column.slot = found;
  }
  return column.slot;
}

bool GSQLScope::ReadInPlace(Column& column, SQLUSMALLINT number) {
  ZenItem* stored = ColumnSlot(column);
  // The item and its payload both held by the variable alone: no other
  // variable, list or caller sees the value change.
  ZenItemData* payload = stored && stored->RefCount() == 1 ? stored->GetData() : nullptr;
  // If a script has copied the value to another variable, the payload is shared and this returns
  // false; DeliverRow then stores a new payload and the copy keeps the old row's value.
  return payload && payload->RefCount() == 1 &&
         statement_.ReadDataInto(*payload, number, column.sql_type, column.decimals);
}

bool GSQLScope::NextBatch() {
  GTraceScope trace(ThreadTracer(), "GSQLScope::NextBatch");
  // The flag is tested first, so a statement that never ran or was flushed is not asked for more
  // results.
  if (!statement_open_ || !statement_.MoreResults()) {
    trace.Printf("No more resultsets");
    return false;
  }
  trace.Printf("Preparing next resultset..");
  DescribeColumns();
  return true;
}

void GSQLScope::Flush(bool finish) {
  if (!statement_open_) return;
  GTraceScope trace(ThreadTracer(), "GSQLScope::Flush");
  int skipped = 0;
  while (statement_.MoreResults()) {
    statement_.RowCount();
    ++skipped;
  }
  if (skipped > 0) trace.Printf("Skipped %d resultsets", skipped);
  // From here NextBatch returns false and a second Flush does nothing.
  statement_open_ = false;
  if (finish) statement_.AddRowsAffected(0);
}

void GSQLScope::Reset() {
  GTraceScope trace(ThreadTracer(), "GSQLScope::Reset");
  try {
    Flush(true);
  } catch (GSQLExc* failure) {
    GExcHolder dropped(failure);
    // Flush clears the flag only after its loop, so a failure inside the loop leaves it set. The
    // error goes no further, which lets Init and the destructor carry on.
    statement_open_ = false;
  }
  // Only the result's description goes; variables already stored from its rows stay in the scope.
  columns_.clear();
  column_count_ = 0;
  rows_affected_ = 0;
}

void GSQLScope::Commit() { statement_.GetConnection()->Commit(); }

// The index counts from 0, and one out of range gives null. Only NUMERIC and DECIMAL columns get
// the fifth item, "decimals".
refptr<ZenItem> GSQLScope::DescribeColumn(int index) const {
  if (index < 0 || index >= column_count_) return nullptr;
  const Column& column = columns_[index];
  refptr<ZenItem> description = ZenItem::List();
  ZenList* items = description->GetList();
  items->Add(*ZenItem::String(column.table), "table");
  items->Add(*ZenItem::String(column.name), "name");
  items->Add(*ZenItem::String(GDBStmt::TypeName(column.sql_type, column.size, column.decimals)), "type");
  // Whole numbers: shown as "40", not at the default precision.
  items->Add(*ZenItem::Number(column.size, 0), "size");
  if (column.sql_type == SQL_NUMERIC || column.sql_type == SQL_DECIMAL) {
    items->Add(*ZenItem::Number(column.decimals, 0), "decimals");
  }
  return description;
}

refptr<ZenItem> GSQLScope::FindColumn(const GStr& name) const {
  for (int i = 0; i < column_count_; ++i) {
    // Case is ignored, and of several columns with the same name the first one wins.
    if (columns_[i].name.EqualsNoCase(name.view())) return DescribeColumn(i);
  }
  return nullptr;
}

refptr<ZenItem> GSQLScope::GetColumnInfo() const {
  refptr<ZenItem> info = ZenItem::List();
  // The loop keeps the index in range, so DescribeColumn never returns null here. A result without
  // columns gives an empty list.
  for (int i = 0; i < column_count_; ++i) info->GetList()->Add(*DescribeColumn(i), columns_[i].name);
  return info;
}
