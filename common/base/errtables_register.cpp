// Registration of the built-in message tables with GErrMsg.
#include "common/base/errmsg.h"
#include "common/base/errtables.h"

void RegisterBuiltinMessageTables() {
  for (const GErrTable& table : kBuiltinErrTables) GErrMsg::RegisterTable(table.letter, table.rows);
}
