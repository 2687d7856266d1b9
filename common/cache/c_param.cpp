// The application parameters: reading them from the registry and the
// database, the lookup by name and identity, and the sysinfo section.
#include "common/cache/c_param.h"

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

GCParam::~GCParam() { params_->Clear(); }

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
    const GStr folded = platform::FoldedRegName(name.view()).c_str();
    map.Set(folded, new ParamNode(folded, value.get()));
  }
}

void GCParam::ReadValues() {
  GTraceScope trace(ThreadTracer(), "GCParam::ReadValues");
  const GInternalWork internal;
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  const ReadingMark reading(reading_);
  auto map = std::make_unique<ParamMap>();
  ReadRegistry(*map, trace);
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
  if (IsDirty() || IsExpired()) Flush();
  if (const refptr<ParamNode>* node = params_->Find(key.view())) return *node;
  if (per_identity) {
    if (const refptr<ParamNode>* node = params_->Find(name.view())) return *node;
  }
  return nullptr;
}

void GCParam::Flush() {
  GTraceScope trace(ThreadTracer(), "GCParam::Flush");
  GCacheObj::Flush();
  ReadValues();
}

void GCParam::Display(GRequestLink* request, int depth) {
  GCacheObj::Display(request, depth);
  if (depth > 0) return;
  std::lock_guard<std::recursive_mutex> hold(BuildLock());
  GStr text = "\nGCParam data:\n";
  text.AppendFormat("  Hash has %d entries in %d buckets.\n", static_cast<int>(params_->Count()),
                    static_cast<int>(params_->BucketCount()));
  params_->ForEach([&text](const GStr& key, const refptr<ParamNode>& node) {
    const GStr value = node->GetValue() ? node->GetValue()->GetCStr() : GStr();
    text.AppendFormat("    %s = %s\n", EscapedPadded(key, kKeyWidth).c_str(), HtmlEscapeText(value).c_str());
  });
  text += "--END--\n";
  request->WriteText(text);
}
