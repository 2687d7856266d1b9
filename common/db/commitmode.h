// GDBCommitMode: when the statements of a connection commit themselves.
#pragma once

#include <sql.h>

#include <string_view>

class GDBConn;
class GDBError;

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
//
// The scan of a statement's text (IsPlainRead) only decides where it runs
// first: while a statement runs in auto-commit outside a span, the server
// session is read-only, so that a write the scan missed (a function the
// statement calls, a view, a locking clause) is refused (SQLSTATE 25006)
// instead of committed; the statement then runs again in manual commit
// (RunsAgainAfterRefusal). Manual commit and spans run in a read-write
// session. The session is switched only when the next statement needs the
// other mode, each switch one round trip.
class GDBCommitMode {
 public:
  // The link has just connected in manual commit, or renewed: decides
  // whether its reads may commit themselves, and lets them.
  void Connected(GDBConn& connection);
  // Before the statement sql runs on the handle statement: one that could
  // write (or any at a stricter isolation) returns to manual commit first;
  // a connection that cannot is marked broken and the failure thrown
  // (GSQLExc). The session is made what the statement needs.
  void BeforeRun(GDBConn& connection, std::string_view sql, SQLHSTMT statement) {
    if (span_) {
      MakeSession(connection, Session::kReadWrite, statement);
    } else if (reads_) {
      EndReadsFor(connection, sql, statement);
    }
  }
  // The statement that failed with error: when it ran in auto-commit as a
  // read and the read-only session refused it as a write, returns to manual
  // commit (as BeforeRun does) and tells the caller to run it again there.
  bool RunsAgainAfterRefusal(GDBConn& connection, const GDBError& error, SQLHSTMT statement);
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
  // What the server session lets its transactions do, as last set.
  enum class Session { kReadWrite, kReadOnly, kUnknown };

  void EndReadsFor(GDBConn& connection, std::string_view sql, SQLHSTMT statement);
  // Leaves auto-commit for manual commit in a read-write session; a
  // connection that cannot is marked broken and the failure thrown.
  void EnterManualCommit(GDBConn& connection, SQLHSTMT statement);
  // Whether the connection's isolation lets reads commit themselves.
  bool ReadsMayCommit(const GDBConn& connection) const;
  // Makes the session read-only or read-write, in auto-commit (the change
  // commits itself), before the statement on the handle statement runs;
  // whether it is so now. Nothing to do where reads never commit
  // themselves.
  bool MakeSession(GDBConn& connection, Session wanted, SQLHSTMT statement);

  bool allowed_ = false;  // the DBMS lets reads commit themselves
  bool reads_ = false;    // auto-commit is on, and nothing ran since that wrote
  bool span_ = false;     // a GDBAutoCommit span is on
  Session session_ = Session::kReadWrite;
};
