// The bridge between the service and the web engine that runs in the same
// process: a file sent to an "internal" URL becomes one POST request. The
// bridge plays the web server: it builds the extension control block of the
// request in memory, with its own server-variable, read, write and support
// callbacks, hands it to the engine's request entry on the calling (main)
// thread, and collects the status, headers and body that the engine's page
// sends back.
//
// The bridge keeps one state for the process: the answer of the current
// request, the credentials and content type of the next one, and the last
// cookie any answer set, which goes with every later request so that the
// application's session carries on. The bridge lock guards it; the engine
// may answer from helper threads of its asynchronous writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/base/gstr.h"
#include "platform/isapi.h"

class GGlobal;

// Starts the engine of the internal URLs (GGlobal::Init) and notes the
// try; a failure is logged with its reason in one line. Whether the engine
// is initialised.
bool start_engine(GGlobal* engine);

// Why no engine serves the internal URLs at all (a configuration error
// found at start; empty: none): every internal request is then answered
// 503 with that reason.
void set_internal_unavailable(const GStr& reason);

// Runs one internal request: url is the request path (path, then "?" and
// the query), data the file (the request body, which the request shares
// rather than copies). An engine that
// is not initialised is started first: at once after a restart, otherwise
// once the retry delay of the service key ("EngineRetryDelay") has passed
// since the last try. While it is not initialised (or the application is
// unavailable) the request is answered 503 with the status text "The
// engine is not ready: " and the reason, which is also logged (at most
// once a minute while it stays the same). Returns the answer's status, 0
// when the page sent none (also when the service has no engine object,
// which is logged), and fills the answer's content type
// (from its Content-Type header; empty without one), its status text (the
// error the engine reported for the request's log when it reported one,
// such as "Z002 Assert failed: ...", its markup made one line of plain
// text, else the text after the status number),
// its body (every byte the page wrote) and, when headers is given, its
// header lines as the engine sent them ("Name: value" lines, each ending
// in CR LF, then an empty line; empty when it sent none).
int process_url(const GStr& url, const GStr& data, GStr* content_type, GStr* status_text, std::string* body,
                GStr* headers = nullptr);

// The Base64 credentials of the next requests for "Basic" authorization
// (null or empty: none).
void set_internal_authorization(const char* text);

// The content type of the next requests' bodies (null: empty).
void set_internal_content_type(const char* text);

// The callbacks of the control block, as the extension interface defines
// them (platform/isapi.h).
//
// Server variables (names compared with case): "URL" (the request path),
// "REMOTE_HOST" ("localhost"), "REMOTE_ADDR" ("127.0.0.1"),
// "HTTP_AUTHORIZATION" ("Basic " and the credentials), "REMOTE_USER"
// (%USERDOMAIN%\%USERNAME% of the environment) and "ALL_RAW" (the header
// lines: User-Agent, Content-Type, Authorization when there are
// credentials, and the cookie line when an answer set one). "ALL_RAW"
// without a buffer gives size 256 and false; any other name gives false
// with error 1413 (so the engine asks for no protocol, server name or
// secure flag: it serves the request as HTTP/1.0).
bool internal_get_server_variable(platform::HCONN connection, const char* name, void* buffer, uint32_t* size);
// Appends every byte to the answer's body; with HSE_IO_ASYNC the registered
// completion routine is called from a helper thread afterwards.
bool internal_write_client(platform::HCONN connection, const void* buffer, uint32_t* size, uint32_t flags);
// The whole body is in the control block: reads nothing (size 0).
bool internal_read_client(platform::HCONN connection, void* buffer, uint32_t* size);
// Redirects (302 "Redirect"), status lines, the text the engine appends to
// the request's log entry (kept as the error it reports), extended response
// headers (the Content-Type and the first Set-Cookie), the completion
// routine of asynchronous writes (only the engine's
// GHttpRequest::IoCompletion: any other routine is a failed assertion that
// ends the process), the keep-alive and connected questions, and the
// engine's unhealthy report, which answers true and stops the service for
// a new process (stop_service_unhealthy); false for any other request.
bool internal_server_support_function(platform::HCONN connection, uint32_t request, void* buffer, uint32_t* size,
                                      uint32_t* data_type);

// The helper thread of one asynchronous write of bytes: after 10 ms it
// calls the registered completion routine with the control block, its
// context, the byte count and error 0.
void internal_async_completion_thread(uint32_t bytes);
