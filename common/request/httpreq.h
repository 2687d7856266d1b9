// GHttpRequest: one request of the engine, with its headers, parameters,
// scope stack, error list and response output. It is the request the
// foundation sees (GRequestLink) and the scope stack expressions search. GHeaderList: the header lines
// of a request or response.
#pragma once

#include <cstdlib>
#include <map>
#include <vector>

#include "common/base/databuffer.h"
#include "common/base/enginelink.h"
#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "common/base/zendata.h"
#include "common/cache/c_ident.h"
#include "common/cache/c_param.h"
#include "common/page/pagerequest.h"
#include "common/page/scope.h"

class GThread;

// Header lines; names compare without regard to case, order is kept.
class GHeaderList {
 public:
  // The raw value of the header, or null when absent.
  const GStr* GetValue(const GStr& name) const;
  // Adds or replaces a header.
  void Set(const GStr& name, const GStr& value);
  void Clear() { _headers.clear(); }
  size_t Count() const { return _headers.size(); }
  // The headers in the order they were first set.
  const std::vector<std::pair<GStr, GStr>>& Lines() const { return _headers; }

 private:
  std::vector<std::pair<GStr, GStr>> _headers;
};

class GHttpRequest : public RefBase_TS, public GScopeStack, public GRequestLink, public GPageRequest {
 public:
  // A request served on the thread; no_client marks an internal request
  // (a thread's stand-alone request).
  GHttpRequest(GThread* thread, bool no_client);
  ~GHttpRequest() override;

  GThread* GetThread() const { return _thread; }
  // When the request was made: local time with milliseconds.
  const GStr& GetStartedText() const { return _started; }
  bool HasNoClient() const override { return _no_client; }

  // The aborted and connected flags, the Windows error of the last output
  // failure (0 none; 1223 the operation was cancelled) and what the web
  // server last said about the client's connection.
  bool IsAborted() const override { return _aborted; }
  void SetAborted(bool aborted) { _aborted = aborted; }
  bool IsConnected() const override { return _connected; }
  void SetConnected(bool connected) { _connected = connected; }
  unsigned GetOutputError() const override { return _output_error; }
  void SetOutputError(unsigned error) { _output_error = error; }
  void SetClientConnected(bool connected) { _client_connected = connected; }
  // Whether the client is still connected: no after an output failure, yes
  // when the parameter "ignore_client_disconnect" is set; without force a
  // request without a client counts as connected.
  bool IsClientConnected(bool force) override;

  // Sets the engine clock to the current time.
  void UpdateClock() override;

  GScopeStack& Scopes() override { return *this; }
  GRequestLink& Link() override { return *this; }
  bool CanContinue() override;
  // Errors stay unhandled until the request has its error pages.
  bool HandleError(GFatalExc*, GPagePart*) override { return false; }
  // The output-compression switch: 0 undecided, positive on, -1 off.
  int16_t GetOutputCompression() const override { return _compression; }
  void SetOutputCompression(int16_t value) override { _compression = value; }

  GHeaderList& RequestHeaders() { return _request_headers; }
  GHeaderList& ResponseHeaders() { return _response_headers; }
  std::vector<GStr>& ResponseTexts() { return _response_texts; }

  // The application parameter of name for this request: a value set for
  // the request alone (SetParam) first, else the engine's (GCParam::Get,
  // the parameter set taken from the engine at the first call once it has
  // one); null when unset.
  refptr<ZenItem> GetParam(const GStr& name) const override;
  // Sets a value for this request alone (null: unset here, whatever the
  // engine's value).
  void SetParam(const GStr& name, ZenItem* value);

  // The login name of the logged-in identity: the identity's own when it
  // has one, else the name set; empty when none.
  const GStr& GetLoginName() const override {
    return _identity && !_identity->GetLogin().IsEmpty() ? _identity->GetLogin() : _login_name;
  }
  void SetLoginName(const GStr& login) { _login_name = login; }
  // The logged-in identity, or null.
  IdentityNode* GetIdentity() const override { return _identity.get(); }
  void SetIdentity(IdentityNode* identity) { _identity = identity; }
  // The request's language; the request layer decides it once per request.
  GStr GetLanguage() override { return _language; }
  void SetLanguage(const GStr& language) override { _language = language; }
  uint8_t GetInternalWork() const override { return _internal_work; }
  void SetInternalWork(uint8_t value) override { _internal_work = value; }
  const GStr& GetRemoteHost() const override { return _remote_host; }
  void SetRemoteHost(const GStr& host) { _remote_host = host; }
  // The request path and the query string; empty when absent.
  const GStr& GetPath() const override { return _path; }
  void SetPath(const GStr& path) { _path = path; }
  const GStr& GetQueryString() const override { return _query_string; }
  void SetQueryString(const GStr& query) { _query_string = query; }
  // The application's base URL: the parameter "request_script" when it is
  // set, else the one the web server gave (SetScriptName).
  GStr GetScriptName() const override;
  void SetScriptName(const GStr& script) { _scriptname = script; }
  // The script name and the path info (SetUrl), with with_query also "?"
  // and the query string when the query is not empty.
  GStr GetURL(bool with_query) const override;
  // The path info.
  const GStr& GetUrl() const override { return _url; }
  void SetUrl(const GStr& path_info) { _url = path_info; }
  // Seconds of the abuse period, at least 1.
  int GetAbusePeriod() const override { return _abuse_period; }
  void SetAbusePeriod(int seconds) { _abuse_period = seconds < 1 ? 1 : seconds; }

  const GStr* GetRequestHeader(const GStr& name) const override { return _request_headers.GetValue(name); }
  const GVariableSource& Variables() const override { return *this; }

  // Coded errors collected for the request, in their value form.
  void AddError(ZenItem* error) override;
  const std::vector<refptr<ZenItem>>& GetErrors() const { return _errors; }

  // Sets the status line once and adds the default headers; a later status is
  // refused (logged) unless the response is still only buffered.
  // Switches the output compression on for a text type when the switch is
  // undecided and neither Content-Length nor Content-Encoding is set.
  void HttpOK(const GStr& status, const GStr& extra_headers = GStr(), bool flag = false) override;
  void SetResponseHeader(const GStr& name, const GStr& value) override { _response_headers.Set(name, value); }
  const GStr& GetStatus() const { return _status; }
  // The number the status line begins with (0 until a status is set).
  int GetStatusCode() const override { return std::atoi(_status.c_str()); }

  // The request's own facts that pages read (request::) and set (zpage).
  const GStr& GetGeneratorName() const override { return _generator_name; }
  void SetGeneratorName(const GStr& name) { _generator_name = name; }
  const GStr& GetPathInfoVar() const override { return _path_info_var; }
  void SetPathInfoVar(const GStr& path_info) { _path_info_var = path_info; }
  const GStr& GetMethod() const override { return _method; }
  void SetMethod(const GStr& method) { _method = method; }
  const GStr& GetContentType() const override { return _content_type; }
  void SetContentType(const GStr& type) { _content_type = type; }
  const GStr& GetPostData() const override { return _postdata; }
  uint32_t GetPostDataLength() const override { return _postlen; }
  uint32_t GetPostDataRead() const override { return _postread; }
  // The whole body, read.
  void SetPostData(const GStr& body) {
    _postdata = body;
    _postlen = _postread = static_cast<uint32_t>(body.GetLength());
  }
  uint32_t GetRequestNumber() const override { return _request_number; }
  void SetRequestNumber(uint32_t number) { _request_number = number; }
  uint32_t GetGlobalId() const override { return _global_id; }
  void SetGlobalId(uint32_t id) { _global_id = id; }
  const GStr& GetRights() const override { return _rights; }
  void SetRights(const GStr& rights) { _rights = rights; }
  const GStr& GetCharsetHeader() const override { return _charset_header; }
  void SetCharsetHeader(const GStr& charset) override { _charset_header = charset; }
  const GStr& GetLogTag() const { return _logtag; }
  void SetLogTag(const GStr& tag) override { _logtag = tag; }
  int32_t GetETagTimeout() const { return _etag_timeout; }
  void SetETagTimeout(int32_t milliseconds) override { _etag_timeout = milliseconds; }
  // Appends output, to the redirection target when one is set; length -1
  // means up to the terminating NUL.
  bool Write(const char* bytes, long length = -1) override;
  // Sends later output to target (null: the request's own output again) and
  // returns the previous target.
  refptr<GDataBuffer> SwapOutput(GDataBuffer* target) override;
  // Clears the response headers and texts, sets the status and writes page.
  void SendErrorPage(const GStr& status, const GStr& page) override;
  const GStr& GetOutput() const { return _output; }

  // Milliseconds the thread spent waiting for the database
  // ("db_wait_time"), and the bytes generated and output, which profiles
  // read.
  double GetDBWaitTime() const override { return _db_wait_time; }
  void SetDBWaitTime(double milliseconds) override { _db_wait_time = milliseconds; }
  uint32_t GetBytesGenerated() const override { return _bytes_generated; }
  uint32_t GetBytesOutput() const override { return _bytes_output; }
  void AddBytesGenerated(uint32_t bytes) override { _bytes_generated += bytes; }
  void AddBytes(uint32_t generated, uint32_t output) {
    _bytes_generated += generated;
    _bytes_output += output;
  }

 private:
  GThread* _thread;
  bool _no_client;
  GStr _started;
  bool _aborted = false;
  bool _connected = true;
  bool _client_connected = true;
  unsigned _output_error = 0;
  int16_t _compression = 0;
  double _db_wait_time = 0;
  GHeaderList _request_headers;
  GHeaderList _response_headers;
  std::vector<GStr> _response_texts;
  std::vector<std::pair<GStr, refptr<ZenItem>>> own_params_;
  mutable refptr<GCParam> _params;
  GStr _login_name;
  refptr<IdentityNode> _identity;
  GStr _language;
  uint8_t _internal_work = 0;
  GStr _remote_host;
  GStr _path;
  GStr _query_string;
  GStr _scriptname;
  GStr _url;
  int _abuse_period = 60;
  std::vector<refptr<ZenItem>> _errors;
  GStr _status;
  GStr _output;
  refptr<GDataBuffer> _output_target;
  uint32_t _bytes_generated = 0;
  uint32_t _bytes_output = 0;
  GStr _generator_name;
  GStr _path_info_var;
  GStr _method;
  GStr _content_type;  // the control block's content type
  GStr _postdata;
  uint32_t _postlen = 0;
  uint32_t _postread = 0;
  uint32_t _request_number = 0;
  uint32_t _global_id = 0;
  GStr _rights;
  GStr _charset_header;
  GStr _logtag;
  int32_t _etag_timeout = 0;
};
