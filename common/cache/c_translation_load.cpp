// The translations' table load: every row of the table named like the
// object, read into a map that is not yet published.
#include <sql.h>
#include <sqlext.h>

#include "common/cache/c_translation.h"
#include "common/cache/tablequery.h"

namespace {

// The bound widths of the text columns (characters), and the size of the
// pieces the text is read in.
constexpr size_t kNameWidth = 255;
constexpr size_t kLanguageWidth = 15;
constexpr size_t kTextPiece = 1024;

// A text column bound to a buffer of width characters; longer values are cut.
template <size_t width>
struct BoundText {
  char buffer[width + 1] = {};
  SQLLEN indicator = 0;

  void Bind(GDBStmt& statement, SQLUSMALLINT column) {
    statement.BindCol(column, SQL_C_CHAR, buffer, sizeof buffer, &indicator);
  }
  // NULL reads as the empty text.
  GStr Text() const { return indicator == SQL_NULL_DATA ? GStr() : GStr(buffer); }
};

}  // namespace

int GCTranslation::Load(NodeMap& nodes) {
  GTableQuery query(GStr::Printf("SELECT \"guid\", \"uid\", \"attr\", \"lang\", \"modified\", \"text\" FROM \"%s\"",
                                    GetName().c_str()));
  GDBStmt& statement = query.Statement();
  BoundText<kNameWidth> guid, uid, attr;
  BoundText<kLanguageWidth> language;
  SQLINTEGER modified = 0;
  SQLLEN modified_indicator = 0;
  guid.Bind(statement, 1);
  uid.Bind(statement, 2);
  attr.Bind(statement, 3);
  language.Bind(statement, 4);
  statement.BindCol(5, SQL_C_SLONG, &modified, 0, &modified_indicator);
  int stored = 0;
  char piece[kTextPiece + 1];
  while (statement.Fetch()) {
    GStr text;
    for (int got; (got = statement.GetData(6, SQL_C_CHAR, piece, sizeof piece)) > 0;) {
      text += GStr(piece, static_cast<size_t>(got));
    }
    const int32_t mark = modified_indicator == SQL_NULL_DATA ? 0 : modified;
    if (AddRow(nodes, guid.Text(), uid.Text(), attr.Text(), language.Text(), mark, text)) ++stored;
  }
  return stored;
}
