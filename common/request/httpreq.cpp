// The request object: construction over the control block, parameters,
// errors and output.
#include "common/request/httpreq.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/base/datetime.h"
#include "common/base/errorlog.h"
#include "common/base/tracer.h"
#include "common/cache/cachehost.h"
#include "common/page/pagethread.h"
#include "common/request/requesthost.h"
#include "common/request/session.h"
#include "platform/clock.h"
#include "platform/lasterror.h"
#include "platform/perfcounter.h"
#include "platform/threadtimes.h"

namespace {

// What the block's path info becomes: every backslash a slash, and runs of
// slashes one slash. Nothing is decoded.
GStr NormalizePathInfo(const char* path) {
  GStr normal;
  for (const char* p = path ? path : ""; *p; ++p) {
    const char c = *p == '\\' ? '/' : *p;
    if (c == '/' && normal.GetLength() > 0 && normal[normal.GetLength() - 1] == '/') continue;
    normal += c;
  }
  return normal;
}

// The server's major version: the high word of the block's version.
constexpr uint32_t kMajorVersionShift = 16;
// Servers from this major version on are asked to flush every write.
constexpr uint32_t kLastVersionWithoutFlushFlag = 6;

}  // namespace

GHttpRequest::GHttpRequest(GThreadState* thread, bool no_client) : _thread(thread), _owner(thread), _no_client(no_client) {
  Initialize();
}

GHttpRequest::GHttpRequest(platform::EXTENSION_CONTROL_BLOCK* ecb, GThreadState* thread)
    : _thread(thread), _owner(thread), _ecb(ecb), _host(ecb ? GRequestHost::Get() : nullptr), _no_client(ecb == nullptr) {
  Initialize();
  if (_ecb) AttachBlock();
}

GHttpRequest::~GHttpRequest() {
  // The COM face goes first: what clients still hold of it learns that
  // the request is gone before any of the request's parts are.
  _script_request.reset();
  HandOverExprLog();
  if (_stats && _host) _host->ReleaseStats(_stats);
}

GScriptRequestLink* GHttpRequest::GetScriptRequest() {
  if (!_script_request) {
    if (const GScriptRequestLink::Maker maker = GScriptRequestLink::GetMaker()) _script_request.reset(maker(*this));
  }
  return _script_request.get();
}

void GHttpRequest::Initialize() {
  if (_ecb) {
    _method = _ecb->lpszMethod ? _ecb->lpszMethod : "";
    _query_string = _ecb->lpszQueryString ? _ecb->lpszQueryString : "";
    _content_type = _ecb->lpszContentType ? _ecb->lpszContentType : "";
    _url = NormalizePathInfo(_ecb->lpszPathInfo);
    _path = _url;
  }
  GDateTime now;
  now.SetNow(false);
  _started = now.Format(nullptr, 3);
  _start = Clock();
  const GCacheHost* cache_host = GCacheHost::Get();
  if (cache_host && cache_host->GetQpcFrequency() > 0) _qpc_start = platform::QueryPerformanceCounter();
  if (_thread) {
    const platform::ThreadTimes times = platform::GetThreadTimes();
    _kernel_start = times.kernel;
    _user_start = times.user;
  }
  _remote_host = "(unknown)";
}

void GHttpRequest::AttachBlock() {
  GTraceScope trace(Tracer(), "GHttpRequest::GHttpRequest", "started at %s", _started.c_str());
  if (_host) _stats = _host->HoldCurrentStats();
  if (GPageThreadLink* page_thread = PageThread()) page_thread->SetCurrentPart(nullptr);
  if (_host) {
    _global_id = _host->CountRequest();
    _host->EnterRequest();
  }
  if (!_ecb->ConnID) _ecb->ConnID = this;
  GetServerVariable("REMOTE_ADDR", _remote_host);
  LookUpHostName();
  WriteLogLine();
  ReadAbuseLimit();
  ReadHttpVersion();
  RegisterWithServer();
}

void GHttpRequest::ReadAbuseLimit() {
  const refptr<ZenItem> setting = GetParam("server_abuse_limit");
  if (!setting) return;
  int limit = 0;
  int period = 0;
  const int read = std::sscanf(setting->GetCStr().c_str(), "%d/%d", &limit, &period);
  if (read >= 1) _abuse_limit = limit;
  if (read == 2) _abuse_period = period < 1 ? 1 : period;
}

void GHttpRequest::ReadHttpVersion() {
  GStr protocol;
  int major = 0;
  int minor = 0;
  if (GetServerVariable("SERVER_PROTOCOL", protocol) &&
      std::sscanf(protocol.c_str(), "HTTP/%d.%d", &major, &minor) == 2) {
    _httpver = major * 1000 + minor;
  }
}

void GHttpRequest::RegisterWithServer() {
  if ((_ecb->dwVersion >> kMajorVersionShift) > kLastVersionWithoutFlushFlag) {
    platform::ExtensionBool on = 1;
    if (!_ecb->ServerSupportFunction(_ecb->ConnID, platform::HSE_REQ_SET_FLUSH_FLAG, &on, nullptr, nullptr)) {
      LogError(GStr::Printf("*** IIS ServerSupportFunction HSE_REQ_SET_FLUSH_FLAG failed: %s\n",
                            platform::ErrorText(platform::GetLastError()).c_str()));
    }
  }
  if (!_ecb->ServerSupportFunction(_ecb->ConnID, platform::HSE_REQ_IO_COMPLETION,
                                   reinterpret_cast<void*>(&GHttpRequest::IoCompletion), nullptr,
                                   reinterpret_cast<uint32_t*>(this))) {
    LogError(GStr::Printf("*** IIS ServerSupportFunction HSE_REQ_IO_COMPLETION failed: %s\n",
                          platform::ErrorText(platform::GetLastError()).c_str()));
  }
}

int64_t GHttpRequest::Clock() const {
  if (GRequestHost* host = _host ? _host : GRequestHost::Get()) return host->ClockMs();
  return platform::clock_ms();
}

GTracer* GHttpRequest::Tracer() const { return _thread ? _thread->GetTracer() : nullptr; }

GPageThreadLink* GHttpRequest::PageThread() const { return dynamic_cast<GPageThreadLink*>(_thread); }

GPagePart* GHttpRequest::RunningPart() const {
  GPageThreadLink* page_thread = PageThread();
  return page_thread ? page_thread->GetCurrentPart() : nullptr;
}

refptr<ZenItem> GHttpRequest::GetParam(const GStr& name) const {
  for (const auto& [key, value] : own_params_) {
    if (key.EqualsNoCase(name.view())) return value;
  }
  refptr<GCParam> params = _params;
  if (!params) {
    const GCacheHost* host = GCacheHost::Get();
    params = host ? host->GetParams() : nullptr;
    if (!params) return nullptr;
    // A stand-alone request lives as long as its thread, across engines and
    // their restarts: it asks the engine every time.
    if (!_no_client) _params = params;
  }
  const refptr<ParamNode> node = params->Get(name);
  return node ? node->GetValue() : nullptr;
}

void GHttpRequest::SetParam(const GStr& name, ZenItem* value) {
  _ignore_param_run = 0;
  _connected_this_tick = false;
  for (auto& [key, old] : own_params_) {
    if (key.EqualsNoCase(name.view())) {
      old = value;
      return;
    }
  }
  own_params_.emplace_back(name, value);
}

bool GHttpRequest::CanContinue() {
  // Asked before every part a page generates: the engine clock (whole
  // seconds) is refreshed, and the server asked whether the client is still
  // there, once per tick of the coarse clock (a few milliseconds); an abort
  // or a failed write counts at once.
  const bool ticked = platform::CoarseClockMoved(&_clock_tick);
  if (ticked) UpdateClock();
  if (_aborted) return false;
  if (GetIgnoreClientDisconnect()) return true;
  if (!ticked && _connected_this_tick && _output_error.load(std::memory_order_relaxed) == 0) return true;
  _connected_this_tick = IsClientConnected(false);
  return _connected_this_tick;
}

bool GHttpRequest::CanContinueInPass() {
  if (_aborted) return false;
  if (GetIgnoreClientDisconnect()) return true;
  if (_connected_this_tick && _output_error.load(std::memory_order_relaxed) == 0) return true;
  return CanContinue();
}

GStr GHttpRequest::GetScriptName() const {
  if (refptr<ZenItem> script = GetParam("request_script")) return script->GetCStr();
  if (_scriptname.IsEmpty()) GetServerVariable("URL", _scriptname);
  return _scriptname;
}

GStr GHttpRequest::GetURL(bool with_query) const {
  GStr url = GetScriptName() + _url;
  if (with_query && !_query_string.IsEmpty()) url += "?" + _query_string;
  return url;
}

