// Fuzzes the reader of the record that ties an SQLite database file to its
// write-ahead log (a file beside the database that other programs can
// write): a text it reads as a record names the same pair once written out
// again, and its own text reads back as that pair.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "platform/sqlitelogowner.h"

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  platform::LogOwnerPair pair;
  if (!platform::ParseSqliteLogOwnerRecord(text, &pair)) return 0;
  if (!pair.database.known || !pair.log.known) std::abort();
  platform::LogOwnerPair again;
  if (!platform::ParseSqliteLogOwnerRecord(platform::SqliteLogOwnerRecordText(pair), &again) ||
      !(again.database == pair.database) || !(again.log == pair.log)) {
    std::abort();
  }
  return 0;
}
