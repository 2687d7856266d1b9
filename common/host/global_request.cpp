// The engine object's part in a request: its action object, the sysinfo
// hosts, the database row of a finished request and its leaving.
#include "common/host/bgthread.h"
#include "common/host/global.h"
#include "common/host/hostlist.h"
#include "common/request/action.h"
#include "common/request/httpreq.h"

// Supplies the action object, matches hosts against the sysinfo list, and logs and leaves
// requests. The action is made through LazyService, with CreateAction as its factory. Logging
// copies the request's figures into a row and hands that to the database log, doing nothing when
// there is no log; leaving is passed on to the background thread.
GAction* GGlobal::GetAction() {
  return LazyService(_action, [this] { return CreateAction(); }, __LINE__);
}

GAction* GGlobal::CreateAction() { return new GAction; }

// Without a host list or a DNS cache the answer is kAllowed. The local shared pointer keeps the
// list alive during Match even if Reset drops the engine's own.
int GGlobal::MatchSysinfoHosts(const GStr& host) {
  const std::shared_ptr<const GHostList> hosts = GetSysinfoHosts();
  if (!hosts || !_dnscache) return GHostList::kAllowed;
  return hosts->Match(*_dnscache, host);
}

void GGlobal::AddRequestLogRow(GHttpRequest& request, bool compressed) {
  DBRequestLog* log = GetRequestLog();
  if (!log) return;
  // A header the client did not send becomes an empty string, so the row never depends on a null
  // pointer.
  const auto header = [&request](const char* name) {
    const GStr* value = request.GetRequestHeader(name);
    return value ? *value : GStr();
  };
  DBRequestLogRow row;
  row.timestamp = request.GetStartedText();
  row.host_address = request.GetRemoteHost();
  row.user_agent = header("User-Agent");
  // An id of 0 records a request without an identity.
  row.identity_id = request.GetIdentity() ? request.GetIdentity()->GetId() : 0;
  row.http_status = request.GetStatusCode();
  row.error_level = request.GetErrorLevel();
  row.bytes_input = request.GetECB() ? static_cast<int32_t>(request.GetECB()->cbTotalBytes) : 0;
  row.bytes_generated = static_cast<int32_t>(request.GetBytesGenerated());
  row.bytes_output = static_cast<int32_t>(request.GetBytesOutput());
  row.duration = static_cast<int32_t>(request.GetLastElapsedMs());
  row.kernel_time = static_cast<int32_t>(request.GetKernelMs());
  row.user_time = static_cast<int32_t>(request.GetUserMs());
  row.db_wait_time = static_cast<int32_t>(request.GetDBWaitTime());
  row.thread_id = static_cast<int32_t>(request.GetThread() ? request.GetThread()->GetThreadId() : 0);
  row.server_name = request.GetServerName();
  request.GetServerVariable("URL", row.script);
  row.method = request.GetMethod();
  row.path = request.GetUrl();
  row.query = request.GetQueryString();
  row.referer = header("REFERER");
  row.log_tag = request.GetLogTag();
  row.aborted = request.GetBufState() == 5;
  row.gzipped = compressed;
  row.chunked = request.IsChunked();
  row.keepalive = request.IsKeepAlive();
  // The row is moved into the log, so it must not be read after this.
  log->Add(std::move(row));
}

void GGlobal::LeaveRequest() {
  if (BackgroundThread* thread = GetBackgroundThread(true)) thread->LeaveRequest();
}
