// The database tags: zsql runs an SQL statement and generates its body once
// per result row inside an SQL result scope; ztransaction runs its body
// inside a database transaction level, new or joining one the thread has
// open.
#pragma once

#include "common/base/gstr.h"
#include "common/page/zscopetags.h"

// zsql: the rows of query as passes of the body, each row's columns as
// variables (named by basename and, with usetablenames, the table).
class ZSql : public ZIterTag {
 public:
  static constexpr ZTagText kOwnTexts[] = {
      {"query", "", 0},         {"basename", "", 0},      {"dbcontext", "", 0},
      {"isolation", "", 0},     {"startrow", "1", 0},     {"usetablenames", "", 0},
      {"use_current_transaction", "", 0}, {"querytimeout", "", 0}, {"deadlock_mode", "", 0}};
  static constexpr auto kSqlTexts = JoinTagTexts(kIterTexts, kOwnTexts);
  enum {
    kQuery = kMaxRepeat + 1,
    kBaseName,
    kDBContext,
    kIsolation,
    kStartRow,
    kUseTableNames,
    kUseCurrentTransaction,
    kQueryTimeout,
    kDeadlockMode
  };

  explicit ZSql(GPagePart* parent) : ZIterTag(parent, kSqlTexts) {}
  ZSql(const ZSql& source, GPagePart* parent, GPageTree* tree) : ZIterTag(source, parent, tree) {}
  GPagePart* Clone(GPagePart* parent, GPageTree* tree) const override;
  // A query is required; inside a ztransaction use_current_transaction must
  // say whether the statement joins it.
  void Validate() override;
  void GenerateOutput(GPageRequest& request) override;
};

// ztransaction: its body inside a transaction level on a database context
// (by name or by connection string) or joining a matching level the thread
// has open. The level commits unless the body failed, the request was
// aborted or the client went away.
class ZTransaction : public ZTag {
 public:
  static constexpr ZTagText kOwnTexts[] = {
      {"dbcontext", "", 0},
      {"connstr connstring connectionstring connection_string", "", 0},
      {"pooling", "", 0},
      {"isolation", "", 0},
      {"use_current_transaction", "", 0},
      {"querytimeout", "", 0},
      {"deadlock_mode", "", 0},
      {"deadlock_priority", "", 0}};
  static constexpr auto kTransactionTexts = WithTagTexts(kOwnTexts);
  enum {
    kDBContext = std::size(kTexts),
    kConnStr,
    kPooling,
    kIsolation,
    kUseCurrentTransaction,
    kQueryTimeout,
    kDeadlockMode,
    kDeadlockPriority
  };

  explicit ZTransaction(GPagePart* parent) : ZTag(parent, kTransactionTexts) {}
  ZTransaction(const ZTransaction& source, GPagePart* parent, GPageTree* tree) : ZTag(source, parent, tree) {}
  GPagePart* Clone(GPagePart* parent, GPageTree* tree) const override;
  void GenerateOutput(GPageRequest& request) override;
};
