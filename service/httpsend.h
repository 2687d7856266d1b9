// The HTTP and HTTPS upload of one file: a POST of the whole file through
// the section's WinHTTP session and connection, which stay open between the
// section's files. The sending of the queue (Section::SendFile) calls it for
// sections whose URL is http or https; the answer goes to the response
// rules. Everything runs on the main thread; a slow server holds it for up
// to the time-outs below.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/base/databuffer.h"
#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "platform/winhttp.h"
#include "service/config.h"

// The status of an upload that got no answer.
inline constexpr int kNoAnswerStatus = 999;

// The time-outs of the uploads, in milliseconds. Name resolution has no
// limit of its own: it counts towards connecting.
inline constexpr int kConnectTimeoutMs = 60000;
inline constexpr int kSendTimeoutMs = 900000;
inline constexpr int kReceiveTimeoutMs = 900000;

// The most of an answer's body that is kept; the rest is dropped.
inline constexpr size_t kMaxAnswerBody = 16 * 1024 * 1024;

// The answer of an upload.
struct HttpAnswer {
  int status = 0;
  GStr status_text;          // at most 511 characters
  GStr content_type;         // at most 1023 characters
  refptr<GDataBuffer> body;  // never null; empty without an answer
};

// The user agent: "Fennor/2.12.4", followed by " Win/<version>" when the
// Windows version text is not empty.
GStr http_user_agent(const GStr& windows_version);

// Sends body (read in pieces as it goes out) as the body of one POST to
// request_path (the URL's path and query) on the section's host, with the
// content type, and returns the answer. Opens the section's session and
// connection when they are not open. An upload that gets no answer logs
// why, closes the connection and the session, and answers status 999. A
// proxy that asks for credentials gets them once (in the strongest scheme
// it offers); when it asks again its 407 is the answer. file_name names the
// file in the log. Raises the simple error "WinHttpOpen failed! ..." when
// no session can be opened.
HttpAnswer http_upload(Section& section, const GStr& request_path, const GStr& file_name,
                       const platform::BodySource& body, const GStr& content_type);

// The status callback of the uploads: passes the notification to
// log_winhttp_status when the context (the section) is set.
void winhttp_status_callback(platform::HttpRequest* handle, void* context, uint32_t status, const void* info,
                             uint32_t length);

// Logs the notifications of an upload (host names, connections, redirects
// and secure failures) under its own lock.
void log_winhttp_status(uint32_t status, const void* info, uint32_t length);
