// GDBCommitMode: when the statements of a connection commit themselves.
#pragma once

#include <string_view>

class GDBConn;

// A connection works in manual commit: its statements wait for the commit
// or rollback that ends its transaction. On a DBMS whose plain reads at
// read committed see inside a transaction what they see outside it (each
// statement takes a snapshot of its own there), the reads since the last
// end run in auto-commit instead: the server opens no transaction for
// them, so none is left to end, and a page that only reads needs no
// rollback (one round trip) at its end. The first statement that could
// write, or any statement at a stricter isolation, returns the connection
// to manual commit before it runs, and the end of that work lets reads
// commit themselves again. A GDBAutoCommit span keeps auto-commit on for
// writes too.
class GDBCommitMode {
 public:
  // The link has just connected in manual commit, or renewed: decides
  // whether its reads may commit themselves, and lets them.
  void Connected(GDBConn& connection);
  // Before the statement sql runs: one that could write (or any at a
  // stricter isolation) returns to manual commit first; a connection that
  // cannot is marked broken and the failure thrown (GSQLExc).
  void BeforeRun(GDBConn& connection, std::string_view sql) {
    if (reads_ && !span_) EndReadsFor(connection, sql);
  }
  // The connection's work was committed or rolled back.
  void WorkEnded(GDBConn& connection);
  // Whether every statement since the last end committed itself, so that
  // the server holds no transaction to end.
  bool HoldsNoTransaction() const { return reads_; }
  // Whether the statements commit themselves now (reads, or a span).
  bool InAutoCommit() const { return reads_ || span_; }

  // The span of a GDBAutoCommit: whether auto-commit holds for it (only
  // switched on where no counted work is pending), and its end.
  bool StartSpan(GDBConn& connection);
  void EndSpan(GDBConn& connection);

 private:
  void EndReadsFor(GDBConn& connection, std::string_view sql);
  // Whether the connection's isolation lets reads commit themselves.
  bool ReadsMayCommit(const GDBConn& connection) const;

  bool allowed_ = false;  // the DBMS lets reads commit themselves
  bool reads_ = false;    // auto-commit is on, and nothing ran since that wrote
  bool span_ = false;     // a GDBAutoCommit span is on
};
