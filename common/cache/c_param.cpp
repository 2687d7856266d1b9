// The application parameters: reading them from the registry and the
// database, the lookup by name and identity, and the sysinfo section.
#include "common/cache/c_param.h"

#include <sqlext.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "common/base/enginelink.h"
#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/regkey.h"
#include "common/base/strutil.h"
#include "common/base/tracer.h"
#include "common/cache/c_ident.h"
#include "common/cache/cachehost.h"
#include "common/cache/sysinfo_page.h"
#include "common/cache/tablequery.h"
#include "common/cache/tabletext.h"
#include "platform/charclass.h"
#include "platform/environment.h"
#include "platform/registry.h"

namespace {

// The subkey of the engine key that holds the parameters.
constexpr const char kParamSubkey[] = "\\Param";
// An expandable text is expanded into this many bytes, its NUL included.
constexpr unsigned kExpandBufferSize = 4096;

// A registry text up to its first NUL.
GStr RegistryText(const std::string& data) { return GStr(data.c_str()); }

// The value of a registry value of type with data; null for a type that is
// no parameter.
refptr<ZenItem> RegistryParam(unsigned type, const std::string& data) {
  switch (type) {
    case platform::REG_SZ:
      return ZenItem::String(RegistryText(data));
    case platform::REG_EXPAND_SZ: {
      char expanded[kExpandBufferSize];
      platform::ExpandEnvironmentStrings(RegistryText(data).c_str(), expanded, kExpandBufferSize);
      expanded[kExpandBufferSize - 1] = '\0';
      return ZenItem::String(expanded);
    }
    case platform::REG_DWORD: {
      uint32_t number = 0;
      std::memcpy(&number, data.data(), std::min(data.size(), sizeof number));
      return ZenItem::Number(number, 0);
    }
    default:
      return nullptr;
  }
}

// The per-identity parameters: the default value of every name, then the
// values chosen for identities.
constexpr const char kPerIdentitySql[] =
    "SELECT NULL AS identity_ID, param_name.param_name, param_value.param_value\n"
    "FROM param_name\n"
    "JOIN param_value ON param_name.def_param_value_id = param_value.param_value_id\n"
    "UNION ALL\n"
    "SELECT param_selection.identity_id, param_name.param_name, param_value.param_value\n"
    "FROM param_selection\n"
    "JOIN param_value ON param_selection.param_value_id = param_value.param_value_id\n"
    "JOIN param_name ON param_value.param_name = param_name.param_name";
constexpr const char kParamSql[] = "SELECT \"name\", \"value\" FROM \"param\"";
// The per-identity query runs with this deadlock mode.
constexpr int kPerIdentityDeadlockMode = 2;
// Names are read up to this many bytes (NUL included), values in pieces of
// this size.
constexpr int kNameSize = 512;
constexpr int kValuePiece = 512;

// The display pads keys to this width.
constexpr size_t kKeyWidth = 20;

// Counts one more read or lookup of the object in progress on the thread
// holding its build lock, for the life of the mark.
class ReadingMark {
 public:
  explicit ReadingMark(int& count) : count_(count) { ++count_; }
  ~ReadingMark() { --count_; }
  ReadingMark(const ReadingMark&) = delete;
  ReadingMark& operator=(const ReadingMark&) = delete;

 private:
  int& count_;
};

[[noreturn]] void ThrowBadRegistryValue(const GStr& path, const char* name) {
  refptr<GErrMsg> message = new GErrMsg('C', 4);
  message->SetParam("name", GStr::Printf("HKEY_LOCAL_MACHINE\\%s\\%s", path.c_str(), name));
  throw new GFatalExc(message.get(), true);
}

}  // namespace

GCParam::GCParam(const char* name, bool read_database)
    : GCacheObj(name, nullptr), read_database_(read_database), params_(std::make_unique<ParamMap>()) {}


// Names are UTF-8, or Windows-1252 where they are not UTF-8. A name of
// lower-case ASCII alone is its own key and stays shared.
GStr GCParam::KeyOf(const GStr& name) {
  const std::string_view view = name.view();
  const bool folded = std::none_of(view.begin(), view.end(), [](char c) {
    return charclass::IsUpper(c) || static_cast<unsigned char>(c) >= 0x80;
  });
  return folded ? name : GStr(platform::FoldedRegName(view));
}

void GCParam::ReadRegistry(ParamMap& map, GTraceScope& trace) {
  const GCacheHost* host = GCacheHost::Get();
  if (!host) return;
  const GStr path = host->GetRegKey() + kParamSubkey;
  GRegKey key(platform::HKEY_LOCAL_MACHINE, path, false);
  if (!key.IsOpen()) return;
  const int count = key.GetValueCount();
  trace.Printf("Parsing %d registry values from Param-subkey", count);
  for (int index = 0; index < count; ++index) {
    const char* enumerated = key.EnumValue(index);
    if (!enumerated) break;
    const GStr name = enumerated;
    unsigned type = 0;
    std::string data;
    if (!key.GetValue(name.c_str(), &type, &data)) continue;
    const refptr<ZenItem> value = RegistryParam(type, data);
    if (!value) ThrowBadRegistryValue(path, name.c_str());
    const GStr folded = KeyOf(name);
    map.Set(folded, new ParamNode(folded, value.get()));
  }
}

void GCParam::ReadDatabase(ParamMap& map, GTraceScope& trace) {
  trace.Printf("Reading param values from the database");
  const GCacheHost* host = GCacheHost::Get();
  const bool per_identity = host && host->HasParamTables();
  GTableQuery query(per_identity ? kPerIdentitySql : kParamSql, {}, per_identity ? kPerIdentityDeadlockMode : -1);
  GDBStmt& statement = query.Statement();
  int rows = 0;
  while (statement.Fetch()) {
    ++rows;
    int32_t identity = 0;
    const int identity_length = per_identity ? statement.GetData(1, SQL_C_SLONG, &identity, sizeof identity) : -1;
    const SQLUSMALLINT name_column = per_identity ? 2 : 1;
    const GStr name = KeyOf(ReadColumnPrefix(statement, name_column, kNameSize).Trimmed(1));
    const GStr value = ReadColumnText(statement, name_column + 1, kValuePiece).Trimmed(1);
    const GStr key = identity_length > 0 ? GStr::Printf("%d@%s", identity, name.c_str()) : name;
    map.Set(key, new ParamNode(key, ZenItem::String(value).get()));
  }
  trace.Printf("Read %d param values", rows);
}

void GCParam::ReadValues() {
  GTraceScope trace(ThreadTracer(), "GCParam::ReadValues");
  const GInternalWork internal;
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  const ReadingMark reading(reading_);
  auto map = std::make_unique<ParamMap>();
  ReadRegistry(*map, trace);
  if (read_database_) ReadDatabase(*map, trace);
  params_.swap(map);
}

refptr<ParamNode> GCParam::Get(const GStr& name) {
  const GCacheHost* host = GCacheHost::Get();
  const bool per_identity = host && host->HasParamTables();
  GStr key = name;
  if (per_identity) {
    GCacheThreadLink* thread = GCacheThreadLink::Current();
    const refptr<IdentityNode> identity = thread ? thread->GetRequestIdentity() : nullptr;
    key = GStr::Printf("%d@%s", identity ? identity->GetId() : 0, name.c_str());
  }
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  if (reading_ >= 1) return nullptr;
  const ReadingMark reading(reading_);
  if (IsDue()) FlushChangesSoFar();
  if (const refptr<ParamNode>* node = params_->Find(key.view())) return *node;
  if (per_identity) {
    if (const refptr<ParamNode>* node = params_->Find(name.view())) return *node;
  }
  return nullptr;
}

void GCParam::Flush() {
  GTraceScope trace(ThreadTracer(), "GCParam::Flush");
  GCacheObj::Flush();
  LoadOrRetryLater([this] { ReadValues(); });
}

void GCParam::Display(GRequestLink* request, int depth) {
  GCacheObj::Display(request, depth);
  if (depth > 0) return;
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  GStr text = SectionHead(ClassName(), params_->Count(), params_->BucketCount());
  params_->ForEach([&text](const GStr& key, const refptr<ParamNode>& node) {
    const GStr value = node->GetValue() ? node->GetValue()->GetCStr() : GStr();
    text.AppendFormat("    %s = %s\n", EscapedPadded(key, kKeyWidth).c_str(), HtmlEscapeText(value).c_str());
  });
  text += "--END--\n";
  request->WriteText(text);
}
