// The sending of one queued file: the statuses the service gives itself
// where no server answered, and the request path that carries the file's
// information.
#pragma once

#include <string>
#include <vector>

#include "common/base/databuffer.h"
#include "common/base/gstr.h"
#include "service/config.h"
#include "service/queue.h"
#include "service/svclog.h"

// Statuses of the service's own (999, no answer, is kNoAnswerStatus of
// the HTTP upload).
inline constexpr int kSentStatus = 200;             // "null" URL, completed FTP upload
inline constexpr int kFtpFetchFailedStatus = 996;   // an FTP source's download failed
inline constexpr int kFtpRenameFailedStatus = 997;  // the transfer name could not be renamed
inline constexpr int kFtpWriteFailedStatus = 998;   // the data could not be written
inline constexpr int kUdpSentStatus = 100;          // a datagram went to the device
inline constexpr int kUdpBadFileStatus = 400;       // the file to send is malformed
inline constexpr int kUdpInactiveStatus = 404;      // the device is not active
inline constexpr int kUdpSendFailedStatus = kFtpWriteFailedStatus;  // the datagram could not be sent
inline constexpr int kTooLargeStatus = 413;         // too large for a UDP device or an internal URL

// The largest file sent to a UDP device or an internal URL, which take it
// whole in memory; a larger one is not read and gets kTooLargeStatus.
inline constexpr uint64_t kLargestInMemoryFile = 64 << 20;

// The reason given with kTooLargeStatus for the file of that name: "<name>
// is larger than 64 MB, the most a file sent to a UDP device (udp) or an
// internal URL may hold".
GStr too_large_text(const GStr& name, bool udp);

// The content type of a file whose extension names none.
inline constexpr char kDefaultContentType[] = "application/octet-stream";

// The tones played when a section's queue is done, for the section's
// completion-beeps count (above 0; 5 and more play the longest pattern):
// always 880 Hz for 50 ms first.
std::vector<Tone> completion_tones(int completion_beeps);

// The bytes of an answer's body (empty for null).
std::string body_bytes(const GDataBuffer* body);

// Logs the status a send of the entry's file returned, with its text.
void log_send_result(const Section& section, const QueuedFile& entry, int status, const GStr& text);

// The part of a relative name after its last "/".
GStr LastNameComponent(const GStr& name);

// The request path of a send: the URL's path and query, then (unless the
// section disables it) "filename=" with the URL-encoded name (the relative
// name with preserve-dirs, else its last component), "&mtime=" with the
// local modification time as "%Y-%m-%d+%H:%M:%S", and "&retry=" with the
// sends made before this one, after "&" or "?".
GStr file_request_path(const Section& section, const QueuedFile& entry, int sends_before);
