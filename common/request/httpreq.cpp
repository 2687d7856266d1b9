// The request object: headers, parameters, scope stack, errors and output.
#include "common/request/httpreq.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/base/datetime.h"
#include "common/base/errorlog.h"
#include "common/cache/cachehost.h"
#include "platform/clock.h"

const GStr* GHeaderList::GetValue(const GStr& name) const {
  for (const auto& [header, value] : _headers) {
    if (header.EqualsNoCase(name.view())) return &value;
  }
  return nullptr;
}

void GHeaderList::Set(const GStr& name, const GStr& value) {
  for (auto& [header, old] : _headers) {
    if (header.EqualsNoCase(name.view())) {
      old = value;
      return;
    }
  }
  _headers.emplace_back(name, value);
}

GHttpRequest::GHttpRequest(GThread* thread, bool no_client) : _thread(thread), _no_client(no_client) {
  GDateTime now;
  now.SetNow(false);
  _started = now.Format(nullptr, 3);
}

GHttpRequest::~GHttpRequest() = default;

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
  for (auto& [key, old] : own_params_) {
    if (key.EqualsNoCase(name.view())) {
      old = value;
      return;
    }
  }
  own_params_.emplace_back(name, value);
}

void GHttpRequest::AddError(ZenItem* error) { _errors.push_back(error); }

void GHttpRequest::HttpOK(const GStr& status, const GStr& extra_headers, bool) {
  if (!_status.IsEmpty()) {
    LogError(GStr::Printf("Status was already set to %d - Returning early!", std::atoi(_status.c_str())));
    return;
  }
  _status = status;
  if (!extra_headers.IsEmpty()) _response_texts.push_back(extra_headers);
  if (!_response_headers.GetValue("Content-Type")) _response_headers.Set("Content-Type", "text/html");
  if (!_response_headers.GetValue("Expires")) {
    _response_headers.Set("Expires", "Thu, 01 Jan 1970 00:00:00 GMT");
    _response_headers.Set("Cache-Control", "private, max-age=0");
  }
  if (_compression == 0 && !_response_headers.GetValue("Content-Length") &&
      !_response_headers.GetValue("Content-Encoding") &&
      _response_headers.GetValue("Content-Type")->view().starts_with("text/")) {
    _compression = 1;
  }
}

bool GHttpRequest::Write(const char* bytes, long length) {
  size_t n = length < 0 ? std::strlen(bytes) : static_cast<size_t>(length);
  if (!_output_target) {
    _output.Append(bytes, n);
    return true;
  }
  // The buffer takes int lengths: pass very long output in pieces.
  constexpr size_t kPiece = 1 << 30;
  for (; n > kPiece; n -= kPiece, bytes += kPiece) _output_target->Append(bytes, static_cast<int>(kPiece));
  _output_target->Append(bytes, static_cast<int>(n));
  return true;
}

refptr<GDataBuffer> GHttpRequest::SwapOutput(GDataBuffer* target) {
  refptr<GDataBuffer> previous = std::move(_output_target);
  _output_target = target;
  return previous;
}

void GHttpRequest::SendErrorPage(const GStr& status, const GStr& page) {
  _response_headers.Clear();
  _response_texts.clear();
  HttpOK(status);
  Write(page.c_str(), static_cast<long>(page.GetLength()));
}

bool GHttpRequest::IsClientConnected(bool force) {
  if (_output_error != 0) return false;
  if (GetParam("ignore_client_disconnect")) return true;
  if (_no_client && !force) return true;
  return _client_connected;
}

bool GHttpRequest::CanContinue() {
  UpdateClock();
  if (_aborted) return false;
  return GetIgnoreClientDisconnect() || IsClientConnected(false);
}

GStr GHttpRequest::GetScriptName() const {
  if (refptr<ZenItem> script = GetParam("request_script")) return script->GetCStr();
  return _scriptname;
}

GStr GHttpRequest::GetURL(bool with_query) const {
  GStr url = GetScriptName() + _url;
  if (with_query && !_query_string.IsEmpty()) url += "?" + _query_string;
  return url;
}

void GHttpRequest::UpdateClock() {
  if (GEngineLink* engine = GEngineLink::Get()) engine->SetNow(platform::NowSeconds());
}
