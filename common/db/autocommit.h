// GDBAutoCommit: a span in which each statement on a connection commits
// itself as it runs.
#pragma once

class GDBConn;

// While it is on, the connection runs in auto-commit: a statement needs no
// transaction begun before it, no savepoint that the driver sets around
// statements inside a transaction, and no commit or rollback after it, so
// each statement costs the server one round trip. It suits a level of its
// own whose work is committed right after its one write anyway: the write
// commits itself, and a statement that fails leaves nothing behind.
//
// It is switched on only on a connection whose transaction holds no counted
// work (switching would commit that work). Off, and the end, return to
// manual commit; a connection that cannot return is marked broken, so that
// the pool closes it instead of handing out a link that commits every
// statement at once.
class GDBAutoCommit {
 public:
  explicit GDBAutoCommit(GDBConn& connection);
  ~GDBAutoCommit() { Off(); }
  GDBAutoCommit(const GDBAutoCommit&) = delete;
  GDBAutoCommit& operator=(const GDBAutoCommit&) = delete;

  bool IsOn() const { return on_; }
  // Returns to manual commit; never throws.
  void Off();

 private:
  GDBConn& connection_;
  bool on_ = false;
};
