// GDBContext: a configured database: its data source (or connection
// string), credentials, schema, time-outs, default isolation and hook
// statements, read from the registry key of its name below the engine's
// "Database Contexts" path, and the DBMS name and version its driver
// reports.
#pragma once

#include <mutex>

#include "common/base/gstr.h"
#include "common/base/refptr.h"

class GDBConn;

class GDBContext : public RefBase_TS {
 public:
  // The hook statements run around connections and transactions.
  enum Hook { kTransInit, kTransExit, kConnInit, kConnExit, kHookCount };

  // A context of the name: with a connection string it is configured at
  // once; else read from the registry, where an unknown value (with check)
  // fails with C002 and a missing source with C016. An empty name, or one
  // without a registry key, gives a context that is not configured.
  GDBContext(const GStr& name, const GStr& connection_string, bool check);

  bool IsConfigured() const { return configured_; }
  const GStr& GetName() const { return name_; }
  const GStr& GetDisplayName() const { return name_; }
  // The data source, or null when empty.
  const char* GetSource() const { return source_.IsEmpty() ? nullptr : source_.c_str(); }
  const GStr& GetConnectionString() const { return connection_string_; }
  const GStr& GetSchema() const { return schema_; }
  const GStr& GetUser() const { return user_; }
  const GStr& GetPassword() const { return password_; }
  const GStr& GetCollation() const { return collation_; }
  int GetQueryTimeout() const { return query_timeout_; }
  // Switches the query time-out off for good (a driver refused it).
  void DisableQueryTimeout() { query_timeout_ = -1; }
  int GetConnectionsLimit() const { return connections_limit_; }
  // The default isolation bit (0: the connection's own).
  int GetIsolation() const { return isolation_; }
  const GStr& GetHook(Hook hook) const { return hooks_[hook]; }
  // The isolation bits the driver supports; -1 until they are read.
  long GetIsolationLevels() const { return _isolation_levels; }

  // Reads the DBMS name and version through the connection; a database
  // error is logged and leaves them as they were.
  void ReadDBMSInfo(GDBConn& connection);
  // The DBMS name and version, read with the connection on first need.
  GStr GetDBMSName(GDBConn& connection);
  GStr GetDBMSVersion(GDBConn& connection);

  // The isolation bit of a name ("uncommitted", "committed", "repeatable",
  // "serializable", "snapshot", without regard to case); -1 for any other.
  static int IsolationBit(const GStr& name);

 private:
  void ReadRegistry(bool check);
  // The DBMS fact, read through the connection when it is still empty.
  GStr ReadOnce(GDBConn& connection, const GStr& field);

  GStr name_;
  GStr connection_string_;
  bool configured_ = false;
  GStr source_;
  GStr schema_;
  GStr user_;
  GStr password_;
  GStr collation_;
  int query_timeout_ = 60;
  int connections_limit_ = 15;
  int isolation_ = 0;
  GStr hooks_[kHookCount];
  long _isolation_levels = -1;
  std::mutex dbms_lock_;  // guards the DBMS name and version
  GStr dbms_name_;
  GStr dbms_version_;
};
