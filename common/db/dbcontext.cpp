// Database contexts: the registry settings and the DBMS facts.
#include "common/db/dbcontext.h"

#include <sqlext.h>

#include <cstring>

#include "common/base/enginelink.h"
#include "common/base/errorlog.h"
#include "common/base/exceptions.h"
#include "common/base/regkey.h"
#include "common/base/scramble.h"
#include "common/base/tracer.h"
#include "common/db/dbconn.h"
#include "common/db/dbenv.h"

namespace {

// How a registry value of a context is read.
enum class ValueKind { kSource, kSchema, kAuthentication, kCollation, kQueryTimeout, kConnectionsLimit,
                       kIsolation, kHook };

struct ValueRow {
  const char* name;  // lower case
  ValueKind kind;
  GDBContext::Hook hook;
};

constexpr ValueRow kValueRows[] = {
    {"database source", ValueKind::kSource, GDBContext::kHookCount},
    {"database schema", ValueKind::kSchema, GDBContext::kHookCount},
    {"database authentication", ValueKind::kAuthentication, GDBContext::kHookCount},
    {"db_update collation", ValueKind::kCollation, GDBContext::kHookCount},
    {"query timeout", ValueKind::kQueryTimeout, GDBContext::kHookCount},
    {"connections limit", ValueKind::kConnectionsLimit, GDBContext::kHookCount},
    {"transaction isolation", ValueKind::kIsolation, GDBContext::kHookCount},
    {"trans_init", ValueKind::kHook, GDBContext::kTransInit},
    {"trans_exit", ValueKind::kHook, GDBContext::kTransExit},
    {"conn_init", ValueKind::kHook, GDBContext::kConnInit},
    {"conn_exit", ValueKind::kHook, GDBContext::kConnExit},
};

// Value names starting with these characters are comments.
constexpr char kSkippedFirst[] = "_#;";

struct IsolationRow {
  const char* name;
  int bit;
};

constexpr IsolationRow kIsolationRows[] = {
    {"uncommitted", SQL_TXN_READ_UNCOMMITTED}, {"committed", SQL_TXN_READ_COMMITTED},
    {"repeatable", SQL_TXN_REPEATABLE_READ},   {"serializable", SQL_TXN_SERIALIZABLE},
    {"snapshot", 0x20},
};

// A positive DWORD, else the current value.
int Positive(GRegKey& key, const char* name, int current) {
  const uint32_t value = key.GetDWORD(name, 0);
  return value > 0 && value <= 0x7FFFFFFF ? static_cast<int>(value) : current;
}

[[noreturn]] void ThrowRegistryError(int number, const GStr& name, const char* type) {
  refptr<GErrMsg> message = new GErrMsg('C', number);
  message->SetParam("name", name);
  if (type) message->SetParam("type", type);
  throw new GFatalExc(message.get(), true);
}

}  // namespace

GDBContext::GDBContext(const GStr& name, const GStr& connection_string, bool check)
    : name_(name), connection_string_(connection_string) {
  GTraceScope trace(DBTracer(), "GDBContext::GDBContext", "name='%s'", name.c_str());
  if (name_.IsEmpty()) return;
  if (!connection_string_.IsEmpty()) {
    configured_ = true;
    return;
  }
  ReadRegistry(check);
}

void GDBContext::ReadRegistry(bool check) {
  GEngineLink* engine = GEngineLink::Get();
  const GStr path = engine ? engine->GetDBContextsPath() : GStr();
  GRegKey contexts(platform::HKEY_LOCAL_MACHINE, path, false);
  GRegKey key(contexts, name_, false);
  const int count = key.GetValueCount();
  if (count < 0) return;
  for (int index = 0; index < count; ++index) {
    const char* stored = key.EnumValue(index);
    if (!stored) break;
    const GStr value_name = stored;
    if (value_name.IsEmpty() || std::strchr(kSkippedFirst, value_name[0])) continue;
    GStr lower = value_name;
    lower.MakeLower();
    const ValueRow* row = nullptr;
    for (const ValueRow& candidate : kValueRows) {
      if (lower == candidate.name) row = &candidate;
    }
    if (!row) {
      if (check) ThrowRegistryError(2, GStr::Printf("HKEY_LOCAL_MACHINE\\%s\\%s", path.c_str(), value_name.c_str()), nullptr);
      continue;
    }
    const char* name = value_name.c_str();
    switch (row->kind) {
      case ValueKind::kSource: source_ = key.GetString(name, ""); break;
      case ValueKind::kSchema: schema_ = key.GetString(name, ""); break;
      case ValueKind::kCollation: collation_ = key.GetString(name, ""); break;
      case ValueKind::kHook: hooks_[row->hook] = key.GetString(name, ""); break;
      case ValueKind::kQueryTimeout: query_timeout_ = Positive(key, name, query_timeout_); break;
      case ValueKind::kConnectionsLimit: connections_limit_ = Positive(key, name, connections_limit_); break;
      case ValueKind::kIsolation: isolation_ = Positive(key, name, isolation_); break;
      case ValueKind::kAuthentication: {
        const GStr credentials = Unscramble(GStr(key.GetString(name, "")), nullptr);
        const long colon = credentials.Find(':');
        user_ = colon < 0 ? credentials : credentials.Left(static_cast<size_t>(colon));
        password_ = colon < 0 ? GStr() : credentials.Mid(static_cast<size_t>(colon) + 1);
        break;
      }
    }
  }
  if (check && source_.IsEmpty()) {
    ThrowRegistryError(16, GStr::Printf("HKEY_LOCAL_MACHINE\\%s\\Database Source", path.c_str()), "REG_SZ");
  }
  configured_ = true;
}

void GDBContext::ReadDBMSInfo(GDBConn& connection) {
  try {
    GStr name = connection.GetInfoString(SQL_DBMS_NAME);
    GStr version = connection.GetInfoString(SQL_DBMS_VER);
    std::lock_guard<std::mutex> hold(dbms_lock_);
    dbms_name_ = name;
    dbms_version_ = version;
  } catch (GSQLExc* failure) {
    GExcHolder hold(failure);
    LogError(GStr::Printf("Cannot get DBMS name or version for database context '%s'", GetDisplayName().c_str()));
  }
}

GStr GDBContext::ReadOnce(GDBConn& connection, const GStr& field) {
  {
    std::lock_guard<std::mutex> hold(dbms_lock_);
    if (!field.IsEmpty()) return field;
  }
  ReadDBMSInfo(connection);
  std::lock_guard<std::mutex> hold(dbms_lock_);
  return field;
}

GStr GDBContext::GetDBMSName(GDBConn& connection) { return ReadOnce(connection, dbms_name_); }

GStr GDBContext::GetDBMSVersion(GDBConn& connection) { return ReadOnce(connection, dbms_version_); }

int GDBContext::IsolationBit(const GStr& name) {
  for (const IsolationRow& row : kIsolationRows) {
    if (name.EqualsNoCase(row.name)) return row.bit;
  }
  return -1;
}
