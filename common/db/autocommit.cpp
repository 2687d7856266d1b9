// Auto-commit spans of a connection.
#include "common/db/autocommit.h"

#include "common/db/dbconn.h"

// Ties an auto-commit span to an object's lifetime; on_ records whether it started.
GDBAutoCommit::GDBAutoCommit(GDBConn& connection) : connection_(connection) {
  on_ = connection.GetCommitMode().StartSpan(connection);
}

void GDBAutoCommit::Off() {
  if (!on_) return;
  // Cleared first, so the destructor cannot end the span again.
  on_ = false;
  connection_.GetCommitMode().EndSpan(connection_);
}
