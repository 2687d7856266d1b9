// The in-process extension interface between the service and the web
// engine: the control block of one request, its four callbacks, the header
// record of an extended response header and the numbers both sides use.
//
// The service fills a control block for each file sent to an internal URL
// and hands it to the engine's request entry; the engine reads the request
// from it and answers through the callbacks. Both sides run in this process,
// so the block is our own structure: its size field is the size of this
// structure.
#pragma once

#include <cstdint>

namespace platform {

struct EXTENSION_CONTROL_BLOCK;

// The connection a callback is about (the control block's ConnID).
using HCONN = void*;

// The truth values that callbacks write into a caller's buffer.
using ExtensionBool = int32_t;

// Callbacks of the control block. Each answers true or false; a false
// answer leaves the reason as the calling thread's last error.
//
// GetServerVariable: the named variable into buffer; *size is the buffer's
// size in and the value's size with its terminator out. A buffer that is
// too small gives false, error 122 and the size needed.
using PFN_GETSERVERVARIABLE = bool (*)(HCONN connection, const char* name, void* buffer, uint32_t* size);
// WriteClient: *size bytes of the answer; flags HSE_IO_SYNC or HSE_IO_ASYNC.
using PFN_WRITECLIENT = bool (*)(HCONN connection, const void* buffer, uint32_t* size, uint32_t flags);
// ReadClient: the rest of the request body into buffer; *size is the room
// in and the bytes read out (0: the body has ended).
using PFN_READCLIENT = bool (*)(HCONN connection, void* buffer, uint32_t* size);
// ServerSupportFunction: one of the HSE_REQ_ requests below; what buffer,
// size and data_type hold depends on the request.
using PFN_SERVERSUPPORTFUNCTION = bool (*)(HCONN connection, uint32_t request, void* buffer, uint32_t* size,
                                           uint32_t* data_type);

// The completion routine of asynchronous writes: the control block, the
// context given when it was registered, the bytes written and an error
// number (0: none).
using PFN_HSE_IO_COMPLETION = void (*)(EXTENSION_CONTROL_BLOCK* block, void* context, uint32_t bytes,
                                       uint32_t error);

// The length of the log-data field.
inline constexpr int HSE_LOG_BUFFER_LEN = 80;

// One request as the server hands it to the extension.
struct EXTENSION_CONTROL_BLOCK {
  uint32_t cbSize;                     // the size of this structure
  uint32_t dwVersion;                  // high word: the server's major version
  HCONN ConnID;                        // the connection; 0 is accepted
  uint32_t dwHttpStatusCode;           // written by the extension
  char lpszLogData[HSE_LOG_BUFFER_LEN];
  const char* lpszMethod;              // "POST", ...
  const char* lpszQueryString;         // the text after "?", or ""
  const char* lpszPathInfo;            // the path before "?"
  const char* lpszPathTranslated;
  uint32_t cbTotalBytes;               // the body's whole length
  uint32_t cbAvailable;                // the bytes at lpbData
  const uint8_t* lpbData;              // the body (its first cbAvailable bytes)
  const char* lpszContentType;         // the body's content type
  PFN_GETSERVERVARIABLE GetServerVariable;
  PFN_WRITECLIENT WriteClient;
  PFN_READCLIENT ReadClient;
  PFN_SERVERSUPPORTFUNCTION ServerSupportFunction;
};

// The record of HSE_REQ_SEND_RESPONSE_HEADER_EX: the status line ("200 OK")
// and the header lines, each with its length, and whether the connection is
// kept.
struct HSE_SEND_HEADER_EX_INFO {
  const char* pszStatus;
  const char* pszHeader;
  uint32_t cchStatus;
  uint32_t cchHeader;
  ExtensionBool fKeepConn;
};

// Flags of WriteClient.
inline constexpr uint32_t HSE_IO_SYNC = 1;
inline constexpr uint32_t HSE_IO_ASYNC = 2;

// Requests of ServerSupportFunction.
inline constexpr uint32_t HSE_REQ_SEND_URL_REDIRECT_RESP = 1;  // buffer: the location
inline constexpr uint32_t HSE_REQ_SEND_RESPONSE_HEADER = 3;    // buffer: the status line
inline constexpr uint32_t HSE_REQ_APPEND_LOG_PARAMETER = 1003;  // buffer: a text for the server's request log
inline constexpr uint32_t HSE_REQ_IO_COMPLETION = 1005;        // buffer: the routine, data_type: its context
inline constexpr uint32_t HSE_REQ_IS_KEEP_CONN = 1008;         // buffer: an ExtensionBool out
inline constexpr uint32_t HSE_REQ_SEND_RESPONSE_HEADER_EX = 1016;  // buffer: HSE_SEND_HEADER_EX_INFO
inline constexpr uint32_t HSE_REQ_IS_CONNECTED = 1018;         // buffer: an ExtensionBool out
inline constexpr uint32_t HSE_REQ_REPORT_UNHEALTHY = 1032;     // buffer: the reason text
inline constexpr uint32_t HSE_REQ_SET_FLUSH_FLAG = 1043;

// Results of the extension's request entry.
inline constexpr uint32_t HSE_STATUS_SUCCESS = 1;
inline constexpr uint32_t HSE_STATUS_SUCCESS_AND_KEEP_CONN = 2;
inline constexpr uint32_t HSE_STATUS_PENDING = 3;
inline constexpr uint32_t HSE_STATUS_ERROR = 4;

}  // namespace platform
