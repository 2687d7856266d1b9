// GDBTable: one table or view of a database context and what the catalog
// says of its columns. The context's listing makes tables uninitialised;
// the metadata is read later, in order of demand, which IsReady counts.
// Like the context, the table keeps a block of its members under a
// self-check, changed and checked under the table's own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "common/base/gstr.h"
#include "common/base/locks.h"
#include "common/base/refptr.h"
#include "common/db/dbsanity.h"

class GDBContext;
class GDBStmt;
class GRequestLink;

// One column of a table as the catalog describes it.
struct GDBColumn {
  GStr name;
  GStr quoted_name;
  uint8_t key = 0;
  uint8_t auto_increment = 0;
  uint8_t foreign_key = 0;
  uint8_t updatable = 1;
  GStr reference;      // "REFERENCES ..." for a foreign key
  GStr default_value;  // empty: none
  int16_t type = 0;    // ODBC SQL type code
  uint32_t size = 0;
  int16_t digits = 0;
  int16_t nullable = 0;  // 0 no nulls, 1 nullable, 2 unknown
};

// How long the verdict that a table is missing holds before a lookup asks
// the catalog again.
inline constexpr int64_t kMissingTableVerdictMs = 2000;

// The context's map owns its tables; a table names its context without
// counting it.
class GDBTable : public RefBase_TS, public GSync {
 public:
  // An uninitialised table of the context; an absent context, or one that
  // is not configured, gives D015 (GFatalExc).
  GDBTable(const GStr& name, GDBContext* context);
  ~GDBTable() override;

  // Reads the metadata from the catalog (once): the columns, the primary
  // key, foreign keys with their rules, and which columns are
  // auto-increment or read-only. A table the catalog does not know ends
  // initialised without columns. A failure of the column listing is thrown
  // and leaves the table uninitialised.
  void Init();
  // Whether the metadata has been read. A table being read (its lock busy
  // for a second) is not ready; with request, a table not ready counts one
  // more demand.
  bool IsReady(bool request);
  // Forgets the metadata of an initialised table (the key count, version
  // column and quoted name stay), so that it is read again.
  void Reinit();

  // The name between double quotes, inner double quotes doubled.
  GStr GetQuotedName();
  // The column at the index (from 0), or null.
  const GDBColumn* GetColumn(int index) const;
  // The first column of the name (without regard to case), or null.
  const GDBColumn* FindColumn(const GStr& name) const;
  int GetColumnCount() const;
  int GetKeyCount() const { return block_.key_count; }
  const GStr& GetVersionColumn() const { return block_.version_column; }
  // The next free value of a single-column integer or bit key: one above
  // the highest, which is read once (on the table's own context: in the
  // thread's transaction on it when there is one). -1 when no value can be
  // given; D038 (GFuncExc) past the key type's limit.
  double GetNextID();
  // Forgets the cached highest key, so that the next GetNextID reads it
  // from the database again.
  void FlushNextID();
  // Marks the cached objects that depend on the table dirty.
  void SetDirty();
  // Writes the table's rows of the sysinfo page: a heading and a row a
  // column (type, nullability, key, identity, reference, default).
  void Display(GRequestLink* request);

  const GStr& GetName() const { return block_.name; }
  bool IsInitialised() const;
  bool Exists() const;
  // Whether the catalog did not know the table when it was read, longer
  // ago than a missing table's verdict lives (kMissingTableVerdictMs): the
  // table may have been made, or renamed back, since.
  bool IsMissingVerdictStale() const;
  // Lets the verdict of a missing table lapse at once: the catalog was
  // asked while the database held no schema, so the next look asks again.
  void ForgetMissingVerdict() { found_missing_ms_ = 0; }
  // The demands counted while the table was not ready.
  int GetRequestCount() const { return request_count_.load(); }
  GDBContext* GetContext() const { return block_.context; }

  // Compares the block with its checksums and copy; a difference is
  // reported as memory corruption (W012).
  void CheckSanity();
  // The content checksum over texts, flags and columns.
  uint16_t Checksum() const;
  // Saves checksums and copy of the block after a change.
  void SaveSanityCopy();

 private:
  friend class GDBTableTestPeer;

  // The steps of Init after the columns were read, under the table lock.
  void ReadKeys(GDBStmt& statement);
  void ReadForeignKeys(GDBStmt& statement);
  void ReadAttributes(GDBStmt& statement);
  // The highest key value, from the database: -1 when none can be read.
  double ReadHighestID(const GDBColumn& key);

  // The members under the self-check, laid out without padding.
  struct Block {
    GStr name;
    GStr quoted_name;
    uint8_t initialised;
    uint8_t exists;
    uint8_t reserved[2];
    int32_t key_count;
    GStr version_column;
    std::vector<GDBColumn> columns;
    GDBContext* context;
  };
  static_assert(sizeof(Block) == 3 * sizeof(GStr) + 8 + sizeof(std::vector<GDBColumn>) + sizeof(GDBContext*),
                "the block must have no padding");

  Block block_;
  GSanityCopy sanity_{sizeof(Block)};
  std::atomic<int> request_count_{0};
  std::atomic<int64_t> found_missing_ms_{0};  // when the catalog did not know it
  double highest_id_ = -1;  // -1: not known
  double id_limit_ = 0;     // 0: not known
};
