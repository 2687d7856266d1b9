// GDBError: the diagnostics of one failed ODBC call as an object (the call,
// its return code, the SQLSTATEs, native codes and messages, the SQL text
// and the database context), its classification and the coded error (a
// category D message) from which the database exception GSQLExc is built.
#pragma once

#include <sql.h>

#include <cstdint>
#include <vector>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "common/db/dbstates.h"

class GDBConn;
class GDBStmt;

// A statement as log lines and error details quote it (it may carry a whole
// file a page put into it): its first 1,000 bytes with control bytes as
// "\xNN", and when it is longer, "…" and its length in bytes.
GStr LoggedStatementText(const GStr& sql);

class GDBError : public RefBase_TS {
 public:
  // A failure of a connection-level call: the connection is stamped as used
  // (its handle is taken as it is; a connection without one yields the
  // environment's diagnostics).
  GDBError(const GStr& operation, SQLRETURN rc, GDBConn* connection);
  // A failure of a statement call: also copies the statement's SQL text and
  // marks the connection broken when the diagnostics say the link is gone.
  GDBError(const GStr& operation, SQLRETURN rc, GDBStmt* statement);
  // An error from given facts (the engine's own findings).
  GDBError(const GStr& operation, SQLRETURN rc, const std::vector<GDBRecord>& records, const GStr& sql,
           const GStr& context);

  // Reads the diagnostics of the handles from the driver manager.
  void Init(SQLRETURN rc, SQLHDBC hdbc, SQLHSTMT hstmt);

  // Whether any SQLSTATE begins with any code of list (codes separated by
  // blanks, ",", ";" or "*").
  bool HasState(const char* list) const;
  bool Means(GDBMeaning meaning) const { return HasMeaning(records_.data(), records_.size(), meaning); }

  // The engine cancelled the call itself (the client went away): the coded
  // error is D035 whatever state the driver reports for a cancel.
  void SetCancelled() { cancelled_ = true; }

  // The coded error, made on first request and then kept.
  GErrMsg* GetErrMsg();

  // The description the database exception carries.
  GDBErrorInfo Describe();
  // Throws the database exception with message (null: this error's own).
  [[noreturn]] void Throw(GErrMsg* message = nullptr);
  // Throws the database exception as D020 ("Cannot connect to database"):
  // the data source source cannot be used now, for reason (empty: this
  // error's own words).
  [[noreturn]] void ThrowCannotConnect(const GStr& source, const GStr& reason = GStr());

  const GStr& GetOperation() const { return operation; }
  SQLRETURN GetStatus() const { return status; }
  const GStr& GetStates() const { return states; }
  const GStr& GetNativeErrors() const { return native_errors; }
  const GStr& GetSQL() const { return sql; }
  const GStr& GetContext() const { return context; }
  const GStr& GetMessageText() const { return message; }

 private:
  // Appends one record to the states, native codes and messages.
  void AddRecord(const GDBRecord& record);
  // A database that could not be written for want of space passes as a
  // file the process may not write does: the coded error is D020 (the
  // database cannot be used now) with the file and the database's own
  // words, not the final-looking D019 of a statement error.
  void ReportDiskFull(GDBConn* connection);
  // The coded error D020 of the data source source, for reason (empty:
  // this error's own words); the one place where it is made.
  static refptr<GErrMsg> CannotConnectMessage(const GStr& source, const GStr& reason);

  GStr operation;
  SQLRETURN status = 0;
  GStr states;
  GStr native_errors;
  GStr sql;
  GStr context;
  GStr message;
  refptr<GErrMsg> errmsg;
  std::vector<GDBRecord> records_;
  bool cancelled_ = false;
};
