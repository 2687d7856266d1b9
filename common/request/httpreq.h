// GHttpRequest: one request of the engine over the extension control block
// the server hands in: its input (server variables, headers, cookies, query,
// POST body), the settings it reads from the engine's parameters, its
// parameters, scope stack, error list and response output, its times and its
// request-log line. It is the request the foundation sees (GRequestLink) and
// the scope stack expressions search.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "common/base/databuffer.h"
#include "common/base/enginelink.h"
#include "common/base/gstr.h"
#include "common/base/locks.h"
#include "common/base/md5.h"
#include "common/base/refptr.h"
#include "common/base/threadstate.h"
#include "common/base/zendata.h"
#include "common/cache/c_ident.h"
#include "common/cache/c_param.h"
#include "common/page/exprlog.h"
#include "common/page/pagehost.h"
#include "common/page/pagerequest.h"
#include "common/page/scope.h"
#include "common/request/header.h"
#include "common/request/rates.h"
#include "common/request/scriptrequestlink.h"
#include "platform/isapi.h"

class GPageThreadLink;
class GRequestHost;
class GSession;
class GTraceScope;
struct RRDStatsRecord;

// The user text of a thread whose request has no identity.
inline constexpr char kNoUserText[] = "???";

// A short answer goes out whole (with its length) only when the page's first
// write comes within this time of the request's start; later, the output
// streams what there is (chunked under HTTP/1.1), and once streaming it
// flushes at least this often.
inline constexpr int64_t kEarlyFlushMs = 100;

// Made on the thread that serves it; used by that thread, except that the
// server's write-completion callback touches the output state.
class GHttpRequest : public RefBase_TS,
                     public GScopeStack,
                     public GRequestLink,
                     public GPageRequest,
                     public GExprLogTarget {
 public:
  // A request without a control block on the thread (null: none);
  // no_client marks an internal request (a thread's stand-alone request).
  GHttpRequest(GThreadState* thread, bool no_client);
  // The request of the control block (null: a stand-alone request) served
  // on the thread. With a block it is counted and traced, holds the
  // current minute's statistics, writes its request-log line, reads its
  // remote address, its abuse limits and HTTP version, and registers its
  // write completion with the server; the block must outlive the request's
  // use of it.
  GHttpRequest(platform::EXTENSION_CONTROL_BLOCK* ecb, GThreadState* thread);
  ~GHttpRequest() override;

  GThreadState* GetThread() const { return _thread; }
  // The tracer of the request's thread, or null.
  GTracer* Tracer() const;
  // The request's COM face, made on first demand by the registered maker
  // (null while none is registered) and kept until the request ends.
  GScriptRequestLink* GetScriptRequest();

  // The request's road. Main answers it (the engine's error page while the
  // engine does not serve requests, the sysinfo pages, the redirect of an
  // empty path, else Run) and turns every exception that reaches it into
  // an error page; it returns the extension status: 2 when the connection
  // is kept, else 1. Run admits the request by the abuse rates of its client
  // and login and hands it to the engine's action. Completed ends it once,
  // after Main: it supplies a missing status, patches the result into the
  // request-log line, queues the database row, hands the expression
  // timings over, counts the error level, and detaches the request from its
  // thread and control block.
  uint32_t Main();
  void Run();
  void Completed();
  // A request its host admitted: the action serves it without the login
  // (and rights) a folder asks for, as the developer command that runs
  // one page asks for none.
  void Admit() { _admitted = true; }
  bool IsAdmitted() const { return _admitted; }
  // The error record (a named list: "id", "time", "url", "method", then
  // "query_string", "errorlevel", "errors", "ref_url" as present), made
  // anew for the request.
  void InitErrorList();
  const refptr<ZenItem>& GetErrorRecord() const { return _record; }
  // The answer of a request that ends without a status: "500 Unexpected
  // statuscode" with its page and error-log line, and the response closed.
  void AnswerWithoutStatus();
  // Writes the request's errors into the page when it has some ("Error(s)
  // found" for a status of 200).
  void RunErrorLauncher();
  // Tells the server of the block that the engine is unhealthy; a refusal
  // is logged.
  static void ReportUnhealthy(platform::EXTENSION_CONTROL_BLOCK* ecb, const GStr& reason);
  // The result columns of the request-log line: status, level mark, bytes
  // sent, flag character and seconds, always 19 characters.
  static GStr FormatLogResult(int status, int errorlevel, uint32_t bytes, char flag, double seconds);
  // The flag character of the request-log line.
  static char LogFlag(bool chunked, bool keepalive, bool compressed, bool failed);
  void AddExprLogEntry(const GStr& expression, double milliseconds) override;
  // How long Completed waits for an asynchronous write still under way
  // (60 s; tests shorten it).
  void SetOutputWaitForTest(uint32_t milliseconds) { _output_wait_ms = milliseconds; }
  // The one-slot semaphore a write in flight holds (tests hold it).
  platform::Waitable* OutputSemaphoreForTest() { return _output_semaphore.GetHandle(); }
  platform::EXTENSION_CONTROL_BLOCK* GetECB() const { return _ecb; }
  // When the request was made: local time with milliseconds.
  const GStr& GetStartedText() const { return _started; }
  bool HasNoClient() const override { return _no_client; }
  // major * 1000 + minor (1001 for HTTP/1.1); 1000 when the server named none.
  int GetHttpVersion() const { return _httpver; }
  // Set when the user agent says "Trident/6", and when the client accepts
  // trailers.
  bool IsTrident6() const { return _trident6; }
  bool AcceptsTrailers() const { return _trailers; }
  // The offset of the request-log line, moved by the excess of a remote
  // host longer than its column (-1: no line).
  int64_t GetLogOffset() const { return _logoffset; }
  // The ended flag: set once the response is closed, which stops the tags.
  bool IsEnded() const { return _ended; }
  void SetEnded(bool ended) { _ended = ended; }

  // The server variable into value: true when the server knows it; a
  // buffer too small is made as large as the server asks. Without a block,
  // or for a variable the server lacks, false and value unchanged.
  bool GetServerVariable(const char* name, GStr& value) const;
  // Reads the request headers from the server ("ALL_RAW"), notes the user
  // agent and trailer acceptance, and takes the client's address from
  // "X-Forwarded-For" when a trusted proxy (parameter "reverse_proxy")
  // sent it. Nothing without a block.
  void ReadHeaders();
  // The value of the cookie of that name (any case), or null. The "Cookie"
  // header is split into pseudo-headers "W-Cookie-<name>" at the first
  // lookup and then removed (and remembered as removed).
  const GStr* GetCookie(const GStr& name);

  // The POST body, read on first use (form_encoded: the form limit applies);
  // null for an empty body. Raises W036, W005, W006 or W035 as ReadPostData.
  const char* GetPostData(bool form_encoded);
  // The body's length in bytes, reading it first when it was not read.
  uint64_t GetPostDataLength();
  // Reads the whole body: what came with the block and the rest from the
  // client. A form-encoded body over "max_post_urlencoded_data" raises
  // W036; a body that did not come whole over "max_post_data" W005; one
  // shorter than announced W006; a client too slow W035. A body of unknown
  // length is read until the client ends it.
  void ReadPostData(bool form_encoded);
  // The speed guard: feeds bytes just received into the request's rate and
  // returns the speed in bytes per second; raises W035 when the speed has
  // stayed below "min_post_speed" for more than 10 s.
  double CheckPostSpeed(uint64_t bytes);
  // Asynchronous parsing of a POST body while it arrives. Prepare starts
  // it for a POST request: the bytes that came with the block are buffered
  // and the separator is taken from the content type (form-encoded: "&",
  // multipart: "--" and the boundary); another type, or a multipart type
  // without a boundary, raises W033. Afterwards GetPostData raises W032.
  void HandleAsyncPostData();
  // Whether the body is being parsed asynchronously (HandleAsyncPostData
  // started it).
  bool IsPostAsync() const { return static_cast<bool>(_postbuffer); }
  // Reads from the client for up to about 100 ms into the parse buffer:
  // true when bytes came, the read timed out or the body is complete;
  // false when the read failed or the body ended short (reading stops for
  // good). Raises W035 when the client is too slow.
  bool ReadAsyncPostData();
  // Moves to the next field and adds its "name" (multipart: also
  // "filename" and "type" when present) to part. True when a field was
  // found, and for the closing boundary of a multipart body (part left
  // empty, every time); false when the body is exhausted or reading failed.
  // Malformed or oversized names and part headers raise W033.
  bool AsyncReadNextPart(ZenItem& part);
  // The next piece of the current field's value into value (binary, at
  // most max bytes, URL-decoded for a form), waiting up to timeout ms
  // (below 0: the longest, 600000) until min bytes are buffered. Never
  // returns bytes of the separator; a piece shorter than asked with the
  // separator next ends the value; max 0 (or less) gives an empty piece at
  // once and consumes nothing. False when nothing is being parsed or
  // reading failed.
  bool AsyncReadNextValue(ZenItem& value, int max, int min, int timeout);
  // Stores the "&"-separated pairs of text, URL-decoded, as strings in the
  // scope and returns their number. Stops at the first empty piece.
  int ParseQuery(GScope* scope, const GStr& text);

  // Milliseconds since the request was made, by the performance counter
  // when it runs, else by the clock; unchanged without a thread.
  double GetElapsedMs();
  // The thread's kernel and user milliseconds since the request was made.
  void UpdateThreadTimes();
  // Hands the thread's profile timers the shares of elapsed_ms (the whole
  // request's) that the request spent in kernel and user mode.
  void ShareThreadTimes(double elapsed_ms);
  double GetKernelMs() const { return _kernel_ms.load(std::memory_order_relaxed); }
  double GetUserMs() const { return _user_ms.load(std::memory_order_relaxed); }

  // The aborted and connected flags, the Windows error of the last output
  // failure (0 none; 1223 the operation was cancelled) and what the web
  // server last said about the client's connection.
  bool IsAborted() const override { return _aborted; }
  void SetAborted(bool aborted) { _aborted = aborted; }
  bool IsConnected() const override { return _connected; }
  void SetConnected(bool connected) { _connected = connected; }
  unsigned GetOutputError() const override { return _output_error.load(); }
  void SetOutputError(unsigned error) { _output_error.store(error); }
  // The server's completion routine of asynchronous writes, registered with
  // the request as context: an error code, or fewer bytes written than
  // handed over (10040), is stored as the output error; then the next piece
  // is sent, keeping back a small tail while the page writes, and the
  // write's reference to the request is released.
  static void IoCompletion(platform::EXTENSION_CONTROL_BLOCK* ecb, void* context, uint32_t bytes, uint32_t error);
  void SetClientConnected(bool connected) {
    _client_connected = connected;
    _connected_this_tick = false;
  }
  // Held by Abort and by session work of other threads.
  std::recursive_mutex& GetSessionLock() { return _sessionlock; }
  // Whether the client is still connected: no after an output failure,
  // yes when the parameter "ignore_client_disconnect" is set; without force
  // a request without a client counts as connected. With a block: no once
  // the output is closed, else what the server says; while the server is
  // to be asked and another thread holds the session lock for 100 ms, yes.
  // The request's own thread reads the rest without the lock.
  bool IsClientConnected(bool force) override;
  // Whether the parameter "ignore_client_disconnect" is set (kept for the
  // rest of a page run of the request's thread).
  bool IgnoresDisconnectByParam();

  // Sets the engine clock to the current time; once the held minute's
  // statistics have ended, books the thread times into them and holds the
  // current minute's record instead.
  void UpdateClock() override;

  GScopeStack& Scopes() override { return *this; }
  GRequestLink& Link() override { return *this; }
  bool CanContinue() override;
  bool CanContinueInPass() override;
  // An error raised while a page generated: one without a location gets
  // the thread's script position; the part's handler may take it; a client
  // that went away (D035, H024) fails the response; any other error joins
  // the error list. False: the caller raises it on.
  bool HandleError(GFatalExc* error, GPagePart* part) override;
  // A path or a page model served as a resource included in the running
  // page (GUrlResource, included).
  void RunIncluded(const GStr& path, const GStr& arguments) override;
  void RunIncludedModel(GPageModel* model) override;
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
  // The logged-in identity, or null (for the request's own thread).
  IdentityNode* GetIdentity() const override { return _identity.get(); }
  void SetIdentity(IdentityNode* identity) { _identity = identity; }

  // Sessions and identities (httpreq_session.cpp). The session and the
  // identity are guarded by the session lock, which other threads that
  // look at the request take too.
  //
  // Binds the request to the session of its session cookie (parameter
  // "session_cookie", else "SESSION"): the session whose id is the value's
  // first 15 characters, when the rest equals its token without regard to
  // case; otherwise the cookie is expired in the response with its own
  // value. Basic credentials of the "Authorization" header log in. Without
  // a session the request gets an anonymous one of its own.
  void InitSession();
  // Logs the user in through the built-in "passwd_check": true when it
  // answers a non-zero identity id, which then becomes the request's
  // identity. The identity is dropped first; an empty user, an engine
  // without identities and a failing check answer false.
  virtual bool Login(const GStr& user, const GStr& password);
  // With cookie, sends the session cookie of session (expired without one;
  // with one followed by the flags: "; HttpOnly", or the parameter
  // "session_cookie_flags" when set, expanded for $-expressions). With a
  // session, binds it and puts its scope in place of the lowest scope
  // named "session"; returns the previous session (without a session, the
  // current one, which stays bound).
  refptr<GSession> SetSession(GSession* session, bool cookie);
  // Binds session (null: none) again, as the session initializer leaves a
  // request it borrowed.
  void RestoreSession(GSession* session);
  refptr<GSession> GetSession();
  // Binds identity (null: none) and returns the previous one; the user
  // column of the request-log line shows the new login ("-": none).
  refptr<IdentityNode> GetIdentity(IdentityNode* identity);

  // The request's language, chosen once (language: a new one to take):
  // the session's "language", the cookie "LANGUAGE", the parameter
  // "language" or the "Accept-Language" header, made two lower-case letters
  // ("en" otherwise) and one of the parameter "accepted_languages" when
  // that is set.
  GStr GetLanguage(const GStr* language);
  GStr GetLanguage() override { return GetLanguage(nullptr); }
  void SetLanguage(const GStr& language) override { GetLanguage(&language); }
  // The request's description for built-ins and sysinfo pages: a hash of
  // its URL, state, ids, sizes, times, session and identity.
  refptr<ZenItem> GetInfo();
  // The zul component the request runs (its node in value form), or null.
  void SetComponent(const refptr<ZenItem>& component) { _component = component; }
  const refptr<ZenItem>& GetComponent() const { return _component; }
  // The cached object of the zul component being served (null: none): the
  // pages of its template generate for it.
  void SetComponentObject(GCacheObj* object) { _component_object = object; }
  const refptr<GCacheObj>& GetComponentObject() const { return _component_object; }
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
  // Seconds of the abuse period, at least 1, and the exceptions allowed in
  // it ("server_abuse_limit").
  int GetAbusePeriod() const override { return _abuse_period; }
  int GetAbuseLimit() const { return _abuse_limit; }
  void SetAbusePeriod(int seconds) { _abuse_period = seconds < 1 ? 1 : seconds; }

  const GStr* GetRequestHeader(const GStr& name) const override { return _request_headers.GetValue(name); }
  const GVariableSource& Variables() const override { return *this; }

  // Adds a coded error in its value form to the record and the HTML list,
  // raises the request's error level to the error's and logs it.
  void AddError(ZenItem* error) override;
  // AddError, writing the error log only when log is set.
  void AddErrorRecord(ZenItem* error, bool log);

  // Response state: 0 nothing set, 1 status set and headers not sent, 2
  // headers sent, 3 final flush under way, 4 complete, 5 failed or aborted.
  int GetBufState() const { return _bufstate; }
  // Sets the status and the default headers (extra_headers: header lines);
  // a later status replaces it only while nothing was sent (state 1),
  // dropping the output and headers. Decides the gzip compression; with
  // send, sends the headers at once.
  void HttpOK(const GStr& status, const GStr& extra_headers = GStr(), bool send = false) override;
  // Completes and sends the headers in state 1 (true); false otherwise.
  bool SendHeaders();
  // Sends the buffered output: final ends the response (padding error
  // bodies, finishing the compression, announcing the length when nothing
  // was sent yet) and is synchronous. Returns whether the output is open.
  bool Flush(bool final, bool sync);
  // Hands the next piece of the buffered output to the server (called with
  // the output semaphore held, which an asynchronous write keeps until its
  // completion); keeptail keeps back up to 1400 bytes. True when more
  // remains.
  bool OutputChunk(bool sync, bool keeptail);
  // Ends the output: unless aborted, sets a status when none and flushes
  // what is buffered; aborted marks the response failed. Abort also marks
  // the request aborted.
  void Close(bool show_errors, bool aborted);
  void Abort(bool show_errors, bool aborted) override;
  // Answers 302 with a Location header and a small page, and closes. A
  // status already set raises S038; a URL with CR, LF or NUL is refused
  // (logged, false).
  bool Redirect(const GStr& url);
  // Adds the cookie to the one Set-Cookie value, replacing one of the same
  // name; "; secure" on HTTPS. A status already set raises S038; a name or
  // value with CR, LF or NUL is refused (logged, false).
  bool SetCookie(const GStr& name, const GStr& value);
  // Drops the response headers while they are not sent (true).
  bool ResetResponseHeaders();
  // Text formatted into the request's scratch buffer, valid until the
  // request ends; nothing is written.
  const char* Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void SetResponseHeader(const GStr& name, const GStr& value) override { _response_headers.Set(name, value); }
  const GStr& GetStatus() const { return _status; }
  // The number the status line begins with (0 until a status is set).
  int GetStatusCode() const override { return _status_code.load(std::memory_order_relaxed); }

  // The request's own facts that pages read (request::) and set (zpage).
  // The name of the page or cached object being generated, chosen once.
  const GStr& GetGeneratorName() const override;
  void SetGeneratorName(const GStr& name) { _generator_name = name; }
  const GStr& GetPathInfoVar() const override { return _path_info_var; }
  void SetPathInfoVar(const GStr& path_info) { _path_info_var = path_info; }
  const GStr& GetMethod() const override { return _method; }
  void SetMethod(const GStr& method) { _method = method; }
  const GStr& GetContentType() const override { return _content_type; }
  void SetContentType(const GStr& type) { _content_type = type; }
  // Whether a content type is that of a form body
  // ("application/x-www-form-urlencoded", with or without parameters).
  static bool IsFormType(const GStr& content_type);
  // The body, read whole on first use (none while it is parsed
  // asynchronously), sharing the request's bytes. Raises as ReadPostData.
  GStr GetPostBody() override {
    if (_postread == 0 && !_postbuffer) ReadPostData(false);
    return _postbuffer ? GStr() : _postbody;
  }
  uint64_t GetPostBodyLength() override {
    GetPostBody();
    return _postlen;
  }
  uint64_t GetPostBodyRead() override {
    GetPostBody();
    return _postread;
  }
  // The bytes of the body read so far, reading nothing.
  uint64_t PostBytesRead() const { return _postread; }
  // The whole body, read (requests made without a control block).
  void SetPostData(std::string_view body);
  // The bytes the control block brings (lpbData) as the server keeps them
  // in a string: a body read from the block shares it rather than copying
  // the bytes. Ignored unless it holds exactly the block's bytes.
  void ShareBlockBody(const GStr& body);
  uint32_t GetRequestNumber() const override { return _request_number; }
  void SetRequestNumber(uint32_t number) { _request_number = number; }
  // What the web server calls itself ("SERVER_NAME"), whether the answer
  // is chunked and the connection kept, and the elapsed milliseconds last
  // measured.
  const GStr& GetServerName() const { return _server_name; }
  bool IsChunked() const { return _chunked; }
  bool IsKeepAlive() const { return _keepalive; }
  double GetLastElapsedMs() const { return _elapsed_ms.load(std::memory_order_relaxed); }
  // The request's id among the engine's requests (0 without a block).
  uint32_t GetGlobalId() const override { return _global_id; }
  void SetGlobalId(uint32_t id) { _global_id = id; }
  const GStr& GetRights() const override { return _rights; }
  void SetRights(const GStr& rights) { _rights = rights; }
  // The response's charset, chosen once: the session's "charset_header",
  // else the parameter "charset_header"; empty when neither is set.
  const GStr& GetCharsetHeader() const override;
  void SetCharsetHeader(const GStr& charset) override { _charset_header = charset; }
  const GStr& GetLogTag() const { return _logtag; }
  void SetLogTag(const GStr& tag) override { _logtag = tag; }
  int32_t GetETagTimeout() const { return _etag_timeout; }
  void SetETagTimeout(int32_t milliseconds) override { _etag_timeout = milliseconds; }
  // Appends output, to the capture target when one is set (unless bypass);
  // length -1 means up to the terminating NUL. The first output sets the
  // status "200 OK", leading blanks dropped unless keepleading; the body is
  // buffered and flushed by the flushing policy, or at once with flush.
  // False once the output is closed.
  bool Write(const char* bytes, long length = -1) override;
  bool Write(const char* bytes, long length, bool bypass, bool flush = false, bool keepleading = false);
  bool WriteIndentation(const GStr& blanks) override {
    return Write(blanks.c_str(), static_cast<long>(blanks.GetLength()), false, false, true);
  }
  bool WriteString(const GStr& text, bool bypass);
  // Sends later output to target (null: the request's own output again) and
  // returns the previous target.
  refptr<GDataBuffer> SwapOutput(GDataBuffer* target) override;
  // Drops a capture target and the unsent headers, sets the status and
  // writes page.
  void SendErrorPage(const GStr& status, const GStr& page) override;
  // What a request without a block handed over, then what is buffered.
  GStr GetOutput() const;

  // Milliseconds the thread spent waiting for the database
  // ("db_wait_time"), and the bytes generated and output, which profiles
  // read. The wait is set by the request's thread after every fetch while
  // other threads list the request: an atomic, so neither side locks.
  double GetDBWaitTime() const override { return _db_wait_time.load(std::memory_order_relaxed); }
  void SetDBWaitTime(double milliseconds) override { _db_wait_time.store(milliseconds, std::memory_order_relaxed); }
  uint32_t GetBytesGenerated() const override { return _bytes_generated; }
  uint32_t GetBytesOutput() const override { return _bytes_output; }
  void AddBytesGenerated(uint32_t bytes) override { _bytes_generated += bytes; }
  void AddBytes(uint32_t generated, uint32_t output) {
    _bytes_generated += generated;
    _bytes_output += output;
  }

 protected:
  // A popped scope refreshes the clock; a scope stack over its hard limit
  // ends the request.
  void OnScopePopped() override { UpdateClock(); }
  void OnScopeOverflow() override { _aborted = true; }

 private:
  // The announced length of a body whose length the server does not know.
  static constexpr uint32_t kUnknownLength = 0xFFFFFFFF;
  // The user column of the request-log line and its width.
  static constexpr int64_t kLogUserColumn = 45;
  static constexpr int kLogUserWidth = 16;

  // The output to the client is closed: IsClientConnected says no from now.
  void MarkOutputClosed() {
    _conn.store(false, std::memory_order_relaxed);
    _connected_this_tick = false;
  }
  // Whether the output to the client is still open.
  bool OutputOpen() const { return _conn.load(std::memory_order_relaxed); }
  // The clock of request times and the speed guard (milliseconds).
  int64_t Clock() const;
  // The clock for the flushing rules of a write: read again only when the
  // host's clock moved a tick since the last read.
  int64_t WriteClock();
  // Construction steps: those of every request, those with a block.
  void Initialize();
  void AttachBlock();
  void ReadAbuseLimit();
  void ReadHttpVersion();
  void RegisterWithServer();
  // Main's branches: the engine's error page, the sysinfo pages, the
  // common ending, and the error pages of the exceptions that reach it (an
  // engine exception; a platform or standard one, whose kind and class name
  // the page and the log show; an engine exception raised while a page is
  // made).
  void AnswerNotReady();
  void AnswerSysinfo();
  void FinishMain();
  // Runs body, answering each exception that leaves it as Main does; and
  // the common ending, whose own failure leaves the request as it is.
  void AnswerExceptions(const std::function<void()>& body);
  void EndMain();
  void AnswerException(GFatalExc* error);
  void AnswerFailure(const char* kind, const GStr& type_name, const GStr& message);
  void SendExceptionPage(GFatalExc* error);
  void SendAdditionalException(GFatalExc* error);
  // Hands the server the error an exception page answers, for its log of
  // the request: the code, the title and the text ("Z002 Assert failed:
  // ..."), then those of the other errors the request recorded, each after
  // "; ". A server that keeps no such log may refuse; nothing else follows.
  void ReportErrorToServer(GFatalExc* error);
  // Refuses a client or login above its abuse rate (true: refused).
  bool RefuseAbuse(const char* what, const GStr& key_name, const GStr& shown, const char* whose);
  // Completed's steps: the status guard, the result of the log line and
  // the database row, and the hand-over of the expression timings.
  void SupplyStatus(const char* status, const char* log_text, const char* page_text);
  void LogResult(bool compressed, char flag);
  void HandOverExprLog();
  // The request-log line and the patch of its host column.
  void WriteLogLine();
  void PatchLogHost(const GStr& old_host);
  // Writes the login ("-": none) into the user column of the line.
  void PatchLogUser(const GStr& login);
  // The text of the session scope's variable, empty when unset.
  GStr SessionText(const char* name) const;
  // Binds the session under the session lock and puts its scope in place.
  void BindSession(GSession* session);
  // The client's address from "X-Forwarded-For", or empty.
  GStr ForwardedClient(const GStr& forwarded);
  // The address replaced by its host name when "enable_hostname_lookups"
  // is on and the engine knows one.
  void LookUpHostName();
  // Reads the rest of a body of announced length, or of unknown length
  // capped at limit.
  void ReadKnownLength();
  void ReadUnknownLength(uint64_t limit, bool form_encoded, uint64_t form_limit);
  // The first count bytes of the block: the server's string when it holds
  // exactly those (ShareBlockBody), else a copy.
  GStr BlockBytes(size_t count) const;
  // The asynchronous parse steps: the separator of the content type, the
  // view of the parse buffer copied into the work block (its length), a
  // refill when more may come, and the name of a form field or the
  // boundary and headers of a multipart part.
  void ChooseSeparator(const GStr& content_type);
  int PostView(int limit);
  bool ReadMorePostData();
  bool NextFormName(GTraceScope& trace, ZenItem& part);
  bool NextBoundary(GTraceScope& trace, bool* closing);
  bool NextPartHeaders(ZenItem& part);
  // The piece of at most max bytes of the value in a view of length bytes
  // where the separator was found at offset found (-1: not found): its
  // length and the bytes consumed; a form piece is decoded in place.
  void CutValuePiece(int length, int found, int max, int* piece, int* consumed);
  // The output steps: the gzip decision of HttpOK, appending long output,
  // the Trident/6 chunk end, handing a piece over and giving the output
  // semaphore back.
  void DecideCompression();
  static void AppendPieces(GDataBuffer* buffer, const char* bytes, size_t n);
  int CutBeforeTag(const char* chunk, int size) const;
  // The quoted ETag of the body (its MD5 digest), recorded with the cache
  // object the thread is generating.
  GStr IssueETag();
  // The serving thread as the page layer sees it (null without one), and
  // the page part running on it (null when none runs).
  GPageThreadLink* PageThread() const;
  GPagePart* RunningPart() const;
  // Offers "400 Client aborted connection" to the error handler of the page
  // part running on this thread, with the write error cleared meanwhile.
  void CallClientAbortedHandler(unsigned error);
  bool Send(const char* bytes, size_t length, bool sync);
  void ReleaseOutput();
  // IsClientConnected's answer from what the request knows (an output
  // error or closed output, the ignore parameter and flag, a request without
  // a block), or none when the server must be asked. Read by the request's
  // own thread, or by another holding the session lock.
  std::optional<bool> ConnectionKnownHere(bool force);
  // Whether the calling thread is the one that runs this request.
  bool OnOwnThread() const;
  GThreadState* _thread;
  // The thread the request was made for; unlike _thread it is never
  // cleared, so other threads may read it.
  GThreadState* const _owner;
  platform::EXTENSION_CONTROL_BLOCK* _ecb = nullptr;
  GRequestHost* _host = nullptr;  // the engine that counted the request
  bool _no_client;
  bool _ended = false;
  GStr _started;
  int64_t _start = 0;  // clock at construction
  int64_t _clock_tick = -1;  // the coarse clock when CanContinue last refreshed the engine clock
  // Whether IsClientConnected said yes at _clock_tick (CanContinue asks
  // again on the next tick); cleared whenever what it read changes (the
  // output closed, the parameters, the flag of a request without client).
  std::atomic<bool> _connected_this_tick{false};
  int64_t _qpc_start = 0;
  int64_t _kernel_start = 0;
  int64_t _user_start = 0;
  // The figures below are also read by other threads that list the request
  // (session_requests, the threads page, request_stats with an id), so
  // they are atomics; their own thread alone writes them.
  std::atomic<double> _kernel_ms{0};
  std::atomic<double> _user_ms{0};
  std::atomic<double> _elapsed_ms{0};
  double _kernel_booked_ms = 0;
  double _user_booked_ms = 0;
  RRDStatsRecord* _stats = nullptr;
  uint32_t _global_id = 0;
  int64_t _logoffset = -1;
  GStr _method;
  int _httpver = 1000;
  bool _trident6 = false;
  bool _trailers = false;
  // The body, read whole: the request's one copy of it, which the page's
  // values of it share.
  GStr _postbody;
  GStr _blockbody;  // the block's bytes as the server keeps them (ShareBlockBody)
  // While parsing asynchronously: the work block (up to 1 MB) each read and
  // each view lands in.
  std::vector<char> _postdata;
  uint64_t _postlen = 0;
  uint64_t _postread = 0;
  refptr<GDataBuffer> _postbuffer;  // received bytes not yet parsed
  int64_t _postleft = 0;            // still to read; -1 when no length was announced
  GStr _postsep;                    // "&", or "--" and the boundary
  refptr<RateEntry> _postspeed;
  double _min_post_speed = 0;
  int64_t _post_ok_clock = 0;
  int _abuse_limit = 5;
  // Set by Abort, also from another thread (a cancel on the threads page).
  std::atomic<bool> _aborted{false};
  bool _connected = true;
  bool _client_connected = true;
  std::atomic<unsigned> _output_error{0};
  int16_t _compression = 0;
  std::atomic<double> _db_wait_time{0};
  GHeaderList _request_headers;
  GHeaderList _response_headers;
  std::vector<GStr> _response_texts;
  std::vector<std::pair<GStr, refptr<ZenItem>>> own_params_;
  // IgnoresDisconnectByParam's answer and the page run it was read in.
  bool _ignore_param = false;
  uint64_t _ignore_param_run = 0;
  mutable refptr<GCParam> _params;
  GStr _login_name;
  mutable std::recursive_mutex _sessionlock;  // guards _session and _identity
  refptr<GSession> _session;
  refptr<ZenItem> _component;
  refptr<GCacheObj> _component_object;
  refptr<IdentityNode> _identity;
  GStr _language;
  uint8_t _internal_work = 0;
  GStr _remote_host;
  GStr _path;
  GStr _query_string;
  mutable GStr _scriptname;
  GStr _url;
  int _abuse_period = 60;
  refptr<ZenItem> _record;
  GStr _errorhtml;
  bool _in_main = false;
  bool _admitted = false;
  bool _parsed = false;
  bool _http11 = false;
  GStr _server_name;
  // The expression timings: a chain after an empty head, and the log they
  // go to (a use of it is held while the chain exists).
  std::unique_ptr<ExprLogEntry> _exprhead;
  ExprLogEntry* _exprtail = nullptr;
  Exprlog* _exprlog = nullptr;
  uint32_t _output_wait_ms = 60000;
  GStr _status;
  std::atomic<int> _status_code{0};
  std::atomic<int> _bufstate{0};  // also read and ended by write completions
  // The output is open. The housekeeping pass's client check reads it on
  // its own thread while the request's thread closes the output; the flag
  // hands over no other data, so relaxed order is enough.
  std::atomic<bool> _conn{true};
  bool _keepalive = true;
  bool _chunked = false;
  int _chunkleft = 0;
  std::atomic<bool> _gzip{false};
  GMD5 _md5;
  GStr _etag;
  int64_t _lastflush = 0;
  int64_t _write_tick = -1;  // the tick at which WriteClock last read the clock
  int64_t _write_clock = 0;  // what it read
  uint32_t _pending = 0;
  std::vector<char> _chunkbuf;
  std::mutex _lock;  // the body buffer and the filling of _chunkbuf
  GSemaphore _output_semaphore{1, 1};
  // An asynchronous write is under way: until its completion chain gives
  // the output semaphore back, a server thread reads and consumes the body
  // buffer. Raised by the holder of the semaphore as it starts the write,
  // lowered (release order) as the semaphore is given back; while it is
  // down, only the request's own thread touches the buffer, and a write
  // appends to it without _lock.
  std::atomic<bool> _sending{false};
  refptr<GDataBuffer> _output;
  GStr _handed_over;  // what a request without a block handed over
  refptr<GDataBuffer> _output_target;
  refptr<GDataBuffer> _printbuf;
  // Added to by write completions too.
  std::atomic<uint32_t> _bytes_generated{0};
  std::atomic<uint32_t> _bytes_output{0};
  mutable GStr _generator_name;
  GStr _path_info_var;
  GStr _content_type;  // the control block's content type
  // Set once the request has its session, while other requests may list it.
  std::atomic<uint32_t> _request_number{0};
  GStr _rights;
  mutable GStr _charset_header;
  GStr _logtag;
  int32_t _etag_timeout = 0;
  std::unique_ptr<GScriptRequestLink> _script_request;
};
