// The computed scopes request::, global:: and param:: with their name
// tables.
#include "common/page/reqscope.h"

#include <cmath>

#include "common/base/datetime.h"
#include "common/base/datetime_parse.h"
#include "common/base/engineversion.h"
#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/zendata.h"
#include "common/cache/c_ident.h"
#include "common/cache/c_param.h"
#include "common/cache/cachehost.h"
#include "common/cache/cacheobj.h"
#include "common/db/dbcontext.h"
#include "common/page/pagehost.h"
#include "common/page/pagerequest.h"
#include "common/page/pagethread.h"
#include "platform/saturate.h"
#include "platform/sysinfo.h"

namespace {

// Answers reads and writes for three scopes whose values are worked out at lookup instead of lying
// in a scope's own variable table. The request and global scopes lower-case the name, scan a
// constant table of rows and call the getter or setter of the matching row. The parameter scope
// fetches a shared parameter object on first use, keeps it, and looks names up there. In all
// three, PeekVar goes through GetVar with strictness -1, so an unknown name comes back as null,
// and leaves its result in keep, which owns the item for the caller.
refptr<ZenItem> Undef() { return new ZenItem(); }
refptr<ZenItem> Text(const GStr& text) { return ZenItem::String(text); }
// Turns an empty text into undef, so that a page can tell a fact that is not set from one that is.
// Rows that use Text directly hand out an empty string instead.
refptr<ZenItem> TextOrUndef(const GStr& text) { return text.IsEmpty() ? Undef() : Text(text); }
refptr<ZenItem> Integer(double value) { return ZenItem::Number(value, 0); }
refptr<ZenItem> DateTime(const GDateTime& datetime) { return new ZenItem(ZenItemData::NewDateTime(datetime)); }
refptr<ZenItem> UnixDateTime(int64_t seconds) {
  GDateTime datetime;
  datetime.SetUnixTime(seconds, false);
  return DateTime(datetime);
}

// The lower-cased form of a variable name.
GStr Lower(const GStr& name) {
  // Works on a copy, so the name as passed in survives for the error text of ThrowUnknown.
  GStr lower = name;
  lower.MakeLower();
  return lower;
}

// S027 naming the variable as scope followed by the name.
[[noreturn]] void ThrowUnknown(const char* scope, const GStr& name) {
  // For the scope "request::" and the name "foo" the message parameter reads "request::foo".
  refptr<GErrMsg> message = new GErrMsg('S', 27);
  message->SetParam("var", scope + name);
  throw new GFuncExc(message.get());
}

// The row of name in a table of rows with a name, or null.
template <class Row, size_t N>
const Row* FindRow(const Row (&rows)[N], const GStr& name) {
  // The comparison is exact and the first match wins, so names in the tables must be written in
  // lower case, and a second row of the same name would not be reached.
  for (const Row& row : rows) {
    if (name == row.name) return &row;
  }
  return nullptr;
}

refptr<ZenItem> IfModifiedSince(GPageRequest& request) {
  const GStr* header = request.Link().GetRequestHeader("If-Modified-Since");
  // A missing header counts as 0 seconds, and only a result above 0 becomes a date; the epoch
  // itself therefore reads as undef too.
  const int64_t seconds = header ? ParseHttpDate(header->c_str()) : 0;
  return seconds > 0 ? UnixDateTime(seconds) : Undef();
}

refptr<ZenItem> LastModified() {
  GCacheThreadLink* thread = GCacheThreadLink::Current();
  GCacheObj* generator = thread ? thread->GetGenerator() : nullptr;
  if (!generator) return Undef();
  // The refresh has to come before the read, so that the time handed out is the one the object
  // holds afterwards.
  generator->Refresh();
  return UnixDateTime(generator->GetMTime());
}

// The getter is a plain function pointer, so a row's lambda cannot capture anything and must take
// all it needs from the request. It runs anew at each lookup.
struct RequestVar {
  const char* name;
  refptr<ZenItem> (*get)(GPageRequest& request);
};

// Lookup and ReadableNames both read this table, so a new row is enough to make a name known to
// both, and the row order is the order of the listed names.
constexpr RequestVar kRequestVars[] = {
    {"status", [](GPageRequest& r) { return Integer(r.GetStatusCode()); }},
    {"script", [](GPageRequest& r) { return Text(r.Link().GetScriptName()); }},
    {"url", [](GPageRequest& r) { return Text(r.Link().GetURL(true)); }},
    {"remote_host", [](GPageRequest& r) { return Text(r.Link().GetRemoteHost()); }},
    {"path", [](GPageRequest& r) { return Text(r.Link().GetPath()); }},
    {"filepath", [](GPageRequest& r) { return Text(r.GetGeneratorName()); }},
    {"path_info", [](GPageRequest& r) { return Text(r.GetPathInfoVar()); }},
    {"location", [](GPageRequest&) { return TextOrUndef(PagePosition()); }},
    {"querystring", [](GPageRequest& r) { return TextOrUndef(r.Link().GetQueryString()); }},
    {"method", [](GPageRequest& r) { return Text(r.GetMethod()); }},
    {"content_type", [](GPageRequest& r) { return Text(r.GetContentType()); }},
    {"post_data",
     [](GPageRequest& r) {
       // The value shares the request's bytes of the body.
       auto* body = new ZenItemData;
       body->AdoptBinary(r.GetPostBody());
       return refptr<ZenItem>(new ZenItem(body));
     }},
    {"post_data_length", [](GPageRequest& r) { return Integer(static_cast<double>(r.GetPostBodyLength())); }},
    {"post_data_read", [](GPageRequest& r) { return Integer(static_cast<double>(r.GetPostBodyRead())); }},
    {"errorlevel", [](GPageRequest& r) { return Integer(r.GetErrorLevel()); }},
    {"id", [](GPageRequest& r) { return Integer(r.GetRequestNumber()); }},
    {"global_id", [](GPageRequest& r) { return Integer(r.GetGlobalId()); }},
    {"rights", [](GPageRequest& r) { return TextOrUndef(r.GetRights()); }},
    {"userid", [](GPageRequest& r) { return Integer(r.GetIdentity() ? r.GetIdentity()->GetId() : 0); }},
    {"language", [](GPageRequest& r) { return Text(r.Link().GetLanguage()); }},
    {"charset_header", [](GPageRequest& r) { return Text(r.GetCharsetHeader()); }},
    {"username", [](GPageRequest& r) { return r.GetIdentity() ? Text(r.GetIdentity()->GetLogin()) : Undef(); }},
    {"threadid", [](GPageRequest&) { return Text(GStr::Printf("%lX", platform::CurrentThreadId())); }},
    {"groups", [](GPageRequest& r) { return r.GetIdentity() ? Text(r.GetIdentity()->GetGroupIds(false)) : Text("0"); }},
    {"if_modified_since", IfModifiedSince},
    {"last_modified", [](GPageRequest&) { return LastModified(); }},
};

// SetVar passes the value on as it got it, so a setter must cope with null.
struct RequestSetter {
  const char* name;
  void (*set)(GPageRequest& request, const ZenItem* value);
};

// The text of a value (empty for none).
GStr TextOf(const ZenItem* value) { return value ? value->GetCStr() : GStr(); }

// "charset" and "charset_header" set the same thing, but only "charset_header" has a row for
// reading; reading "charset" is treated as an unknown name.
constexpr RequestSetter kRequestSetters[] = {
    {"errorlevel",
     [](GPageRequest& r, const ZenItem* v) {
       // Truncation goes toward zero before the conversion to 32 bits: 2.9 sets 2 and -2.9 sets
       // -2.
       r.SetErrorLevel(v ? platform::SaturateToInt32(std::trunc(v->AsDouble())) : 0);
     }},
    {"language", [](GPageRequest& r, const ZenItem* v) { r.SetLanguage(TextOf(v)); }},
    {"charset_header", [](GPageRequest& r, const ZenItem* v) { r.SetCharsetHeader(TextOf(v)); }},
    {"charset", [](GPageRequest& r, const ZenItem* v) { r.SetCharsetHeader(TextOf(v)); }},
};

struct GlobalVar {
  const char* name;
  refptr<ZenItem> (*get)();
};

// Dereferences without a test. The rows may call it because GGlobalScope::GetVar consults the
// table only when a host exists.
GPageHost& Host() { return *GPageHost::Get(); }

// The member pointer picks the getter. Since a reference is returned, the answer without an engine
// must be a static string and not a temporary.
const GStr& LogSetting(const GStr& (GEngineLink::*setting)() const) {
  static const GStr none;
  GEngineLink* engine = GEngineLink::Get();
  return engine ? (engine->*setting)() : none;
}

const GStr& SourceDir() {
  static const GStr none;
  GCacheHost* host = GCacheHost::Get();
  return host ? host->GetSourceDir() : none;
}

// No host, no default context and no source name all end as undef. The local reference keeps the
// context alive while its source text is read.
refptr<ZenItem> DataSource() {
  GCacheHost* host = GCacheHost::Get();
  const refptr<GDBContext> context = host ? host->GetDefaultDBContext() : nullptr;
  const char* source = context ? context->GetSource() : nullptr;
  return source ? Text(source) : Undef();
}

// Four settings appear under two names each, such as "rfsdir" and "rfspath"; both rows of a pair
// must be changed together.
constexpr GlobalVar kGlobalVars[] = {
    {"version", [] { return Text(kEngineVersion); }},
    {"versionnum", [] { return Integer(kEngineVersionNumber); }},
    {"modulename", [] { return TextOrUndef(Host().GetAppName()); }},
    {"sourcedir", [] { return TextOrUndef(SourceDir()); }},
    {"sourcepath", [] { return TextOrUndef(SourceDir()); }},
    {"dbsource", DataSource},
    {"title", [] { return Text(kEngineTitle); }},
    {"started", [] { return DateTime(Host().GetStarted()); }},
    {"requests", [] { return Integer(Host().GetRequestCount()); }},
    {"rfsdir", [] { return TextOrUndef(Host().GetRFSDir()); }},
    {"rfspath", [] { return TextOrUndef(Host().GetRFSDir()); }},
    {"logdir", [] { return TextOrUndef(LogSetting(&GEngineLink::GetLogDirectory)); }},
    {"requestlog", [] { return Text(LogSetting(&GEngineLink::GetRequestLogSetting)); }},
    {"request_log", [] { return Text(LogSetting(&GEngineLink::GetRequestLogSetting)); }},
    {"errorlog", [] { return Text(LogSetting(&GEngineLink::GetErrorLogSetting)); }},
    {"error_log", [] { return Text(LogSetting(&GEngineLink::GetErrorLogSetting)); }},
    {"wadinfo",
     [] {
       // The page gets an item of its own, not the host's handle; without values the new item
       // stays undef.
       const refptr<ZenItem>& info = Host().GetWadValues();
       refptr<ZenItem> copy = new ZenItem();
       if (info) copy->CopyFrom(*info);
       return copy;
     }},
};

}  // namespace

// The scope is made non-strict, which leaves the verdict on unknown names to GetVar:
// GScopeStack::GetAddressed asks a non-strict scope a second time with strictness 0, and that
// raises S027.
GReqScope::GReqScope(GPageRequest* request, bool read_only)
    : GScope("request", GStr(), false, read_only), request_(request) {}

// Computed values: PeekVar asks GetVar.
ZenItem* GReqScope::PeekVar(const GStr& key, uint32_t, refptr<ZenItem>& keep) const {
  // The item may exist only for this lookup, so the raw pointer is good for as long as keep holds
  // it. A filled keep also tells PeekLookedUp not to remember the item.
  keep = GetVar(key, -1);
  return keep.get();
}

refptr<ZenItem> GReqScope::GetVar(const GStr& name, int strictness) const {
  if (!request_) return nullptr;
  const RequestVar* row = FindRow(kRequestVars, Lower(name));
  if (row) return row->get(*request_);
  if (strictness < 0) return nullptr;
  ThrowUnknown("request::", name);
}

bool GReqScope::SetVar(const GStr& name, ZenItem* value, bool force) {
  // Tested before the name is looked up, so an unknown name in a read-only scope raises the error
  // instead of answering false.
  if (IsReadOnly() && !force) ThrowReadOnly();
  if (!request_) return false;
  const RequestSetter* row = FindRow(kRequestSetters, Lower(name));
  if (!row) return false;
  row->set(*request_, value);
  return true;
}

std::vector<const char*> GReqScope::ReadableNames() {
  std::vector<const char*> names;
  for (const RequestVar& row : kRequestVars) names.push_back(row.name);
  return names;
}

std::vector<const char*> GReqScope::WritableNames() {
  std::vector<const char*> names;
  for (const RequestSetter& row : kRequestSetters) names.push_back(row.name);
  return names;
}

GGlobalScope::GGlobalScope() : GScope("global", GStr(), false, true) {}

// Computed values: PeekVar asks GetVar.
ZenItem* GGlobalScope::PeekVar(const GStr& key, uint32_t, refptr<ZenItem>& keep) const {
  keep = GetVar(key, -1);
  return keep.get();
}

refptr<ZenItem> GGlobalScope::GetVar(const GStr& name, int strictness) const {
  // Without a host no row is found, and even a known name is handled as unknown.
  const GlobalVar* row = GPageHost::Get() ? FindRow(kGlobalVars, Lower(name)) : nullptr;
  if (row) return row->get();
  if (strictness < 0) return nullptr;
  ThrowUnknown("global::", name);
}

// Unlike the base class, this raises no read-only error although the scope is made read-only.
bool GGlobalScope::SetVar(const GStr&, ZenItem*, bool) { return false; }

GParamScope::GParamScope(const GStr& name, bool strict, bool read_only) : GScope(name, GStr(), strict, read_only) {}

// Defined here because the header only declares GCParam, while releasing the reference needs the
// full type.
GParamScope::~GParamScope() = default;

// Computed values: PeekVar asks GetVar.
ZenItem* GParamScope::PeekVar(const GStr& key, uint32_t, refptr<ZenItem>& keep) const {
  keep = GetVar(key, -1);
  return keep.get();
}

refptr<ZenItem> GParamScope::GetVar(const GStr& name, int strictness) const {
  // Without a host the member stays null and the next lookup tries again; once taken, the same
  // object serves the scope until it ends.
  if (!params_) {
    GCacheHost* host = GCacheHost::Get();
    params_ = host ? host->GetParams() : nullptr;
  }
  // The flag is set first, so the attempt is made once per scope. It comes before the search, so a
  // lookup of a missing parameter records the dependency as well.
  if (!dependency_recorded_) {
    dependency_recorded_ = true;
    if (GPageThreadLink* thread = GPageThreadLink::Current(false)) thread->UsesCachedObject("param");
  }
  const refptr<ParamNode> node = params_ ? params_->Get(GCParam::KeyOf(name)) : nullptr;
  if (node) return node->GetValue();
  if (MissingIsError(strictness)) ThrowNoSuchVariable(name);
  return nullptr;
}

bool GParamScope::SetVar(const GStr&, ZenItem*, bool) { return false; }
