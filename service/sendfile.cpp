// Section::SendFile: one file's data to the destination by the URL's
// scheme, its answer logged and handed to the response rules.
#include "service/sendfile.h"

#include <algorithm>
#include <climits>
#include <iterator>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/codecs.h"
#include "common/base/databuffer.h"
#include "common/base/strutil_escape.h"
#include "common/base/sysutil.h"
#include "platform/charclass.h"
#include "platform/clock.h"
#include "platform/inet.h"
#include "platform/lasterror.h"
#include "service/ftp.h"
#include "service/httpsend.h"
#include "service/internal.h"
#include "service/svclog.h"

namespace {

// The most bytes in which the line of a send shows an answer's status text
// (an engine's error report among them), a "…" that ends a cut text
// included.
constexpr size_t kLoggedStatusTextBytes = 300;

// Whether an FTP upload names the remote file after the queued one: the
// URL's path is empty or ends in "/" (else the path names the file).
bool UploadTakesFileName(const GStr& url_path) {
  return url_path.IsEmpty() || url_path[url_path.GetLength() - 1] == '/';
}

// The content types whose bodies are text, beside every "text/" type: the
// whole type, or its end for the structured suffixes ("+json").
struct TextTypeRow {
  std::string_view type;
  bool suffix;
};
constexpr TextTypeRow kTextContentTypes[] = {
    {"application/json", false},   {"application/xml", false}, {"application/javascript", false},
    {"application/x-www-form-urlencoded", false}, {"+json", true}, {"+xml", true},
};

// Whether an answer of that content type (parameters after ";" aside,
// without regard to case) is text, which the log shows as its lines.
bool IsTextContentType(std::string_view content_type) {
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  if (charclass::StartsWithNoCase(type, "text/")) return true;
  return std::any_of(std::begin(kTextContentTypes), std::end(kTextContentTypes), [type](const TextTypeRow& row) {
    if (!row.suffix) return charclass::EqualsNoCase(type, row.type);
    return type.size() > row.type.size() && charclass::EqualsNoCase(type.substr(type.size() - row.type.size()), row.type);
  });
}

}  // namespace

std::vector<Tone> completion_tones(int completion_beeps) {
  // The patterns after the leading tone, for 1 to 5 beeps.
  static const std::vector<Tone> kPatterns[] = {
      {{1760, 200}},
      {{880, 100}, {1760, 400}},
      {{1760, 200}, {1320, 200}, {880, 200}},
      {{880, 100}, {1760, 100}, {1320, 100}, {880, 100}, {1760, 200}},
      {{880, 100}, {1760, 100}, {1320, 100}, {880, 100}, {1760, 200}, {1320, 100}, {880, 100}, {1760, 200}},
  };
  constexpr int kLongest = static_cast<int>(std::size(kPatterns));
  std::vector<Tone> tones{{880, 50}};
  const std::vector<Tone>& pattern = kPatterns[std::min(completion_beeps, kLongest) - 1];
  tones.insert(tones.end(), pattern.begin(), pattern.end());
  return tones;
}

std::string body_bytes(const GDataBuffer* body) {
  std::string bytes;
  if (!body) return bytes;
  for (const GDataBuffer::Block* block = body->FirstBlock(); block; block = block->Next()) {
    bytes.append(reinterpret_cast<const char*>(block->Bytes()), static_cast<size_t>(block->Length()));
  }
  return bytes;
}

void log_send_result(const Section& section, const QueuedFile& entry, int status, const GStr& text) {
  log_message(kLogMain, "In %s: sending of '%s' returned %d %s", section.name.c_str(),
              PrintableLogText(entry.name.view()).c_str(), status,
              PrintableLogTextWithin(text.view(), kLoggedStatusTextBytes).c_str());
}

GStr too_large_text(const GStr& name, bool udp) {
  return GStr::Printf("%s is larger than %d MB, the most a file sent to %s may hold", name.c_str(),
                      static_cast<int>(kLargestInMemoryFile >> 20), udp ? "a UDP device" : "an internal URL");
}

GStr LastNameComponent(const GStr& name) {
  const long slash = name.ReverseFind('/');
  return slash < 0 ? name : name.Mid(static_cast<size_t>(slash) + 1);
}

GStr file_request_path(const Section& section, const QueuedFile& entry, int sends_before) {
  GStr path = section.url_path + section.url_extra;
  if (section.disable_file_info) return path;
  GStr file = entry.name;
  if (!section.preserve_dirs) file = LastNameComponent(file);
  UrlEncode(file);
  path += section.url_extra.IsEmpty() ? "?" : "&";
  path += "filename=" + file;
  path += expand_time_pattern("&mtime=%Y-%m-%d+%H:%M:%S", entry.mtime);
  path += GStr::Printf("&retry=%d", sends_before);
  return path;
}

void Section::SendFile(QueuedFile& entry, const platform::BodySource& body, const GStr& data) {
  Section* listener = nullptr;
  if (udp) {
    for (const auto& section : active_sections()) {
      if (section->name.EqualsNoCase(url_host.view())) listener = section.get();
    }
    if (!listener) {
      log_message(kLogMain, "Error: UDP procotol references unknown section '%s'", url_host.c_str());
      entry.next_try = platform::NowSeconds() + initial_delay;
      return;
    }
  }
  if (ftp && UploadTakesFileName(url_path) && entry.name.Find('\\') >= 0) {
    // Remote paths read a backslash as a separator: the file could arrive
    // neither under its own name nor surely inside the remote folder.
    log_message(kLogMain, "In %s: giving up file '%s': an FTP path cannot carry the backslash of its name",
                name.c_str(), PrintableLogText(entry.name.view()).c_str());
    entry.active = false;
    entry.next_try = 0;
    return;
  }
  const int sends_before = entry.attempts++;
  if (IsNullUrl()) {
    log_message(kLogMain, "In %s: file '%s' processed", name.c_str(), PrintableLogText(entry.name.view()).c_str());
    ApplyResponse(entry, kSentStatus, nullptr);
    return;
  }
  HttpAnswer answer;
  answer.body = new GDataBuffer();
  if (udp) {
    answer.status = listener->SendUdp(entry, data.c_str(), data.GetLength());
  } else if (internal) {
    answer.status = SendInternal(entry, data, sends_before, &answer);
  } else if (ftp) {
    answer.status = UploadFtp(entry, body);
  } else {
    answer = http_upload(*this, file_request_path(*this, entry, sends_before), entry.name, body, entry.content_type);
  }
  log_send_result(*this, entry, answer.status, answer.status_text);
  const int body_size = answer.body->GetTotal();
  if (body_size > 0) {
    if (IsTextContentType(answer.content_type.view())) {
      // Error pages are padded with lines of blanks: the log shows the
      // body without them. The body is the peer's: each of its lines is
      // shown indented and escaped, so that none passes for a line of the
      // log or steers the operator's terminal.
      std::string text = body_bytes(answer.body.get());
      text.erase(text.find_last_not_of(" \t\r\n") + 1);
      log_message(kLogAnswers, "Response body:\n%s", PrintableLogLines(text).c_str());
    } else {
      log_message(kLogAnswers, "Got %d bytes of %s", body_size, PrintableLogText(answer.content_type.view()).c_str());
    }
  }
  ApplyResponse(entry, answer.status, answer.body.get());
}

int Section::SendInternal(const QueuedFile& entry, const GStr& data, int sends_before,
                          HttpAnswer* answer) {
  const GStr credentials =
      url_user.IsEmpty() ? GStr() : Base64Encode(authentication.c_str(), authentication.GetLength(), false);
  set_internal_authorization(credentials.c_str());
  set_internal_content_type(entry.content_type.c_str());
  std::string body;
  const int status = process_url(file_request_path(*this, entry, sends_before), data, &answer->content_type,
                                 &answer->status_text, &body);
  // The body's bytes, in pieces a buffer takes.
  for (size_t done = 0; done < body.size();) {
    const size_t piece = std::min<size_t>(body.size() - done, INT_MAX);
    answer->body->Append(body.data() + done, static_cast<int>(piece));
    done += piece;
  }
  return status;
}

int Section::UploadFtp(const QueuedFile& entry, const platform::BodySource& body) {
  Ftp* connection = upload_ftp_.Reuse(platform::NowMs());
  if (!connection) {
    log_message(kLogDetails, "Connecting to ftp://%s:%d", url_host.c_str(), url_port);
    auto opened = std::make_unique<Ftp>(url_host.c_str(), url_port, OrNull(url_user), OrNull(url_password),
                                        passive_ftp, OrNull(proxy), OrNull(proxy_user), OrNull(proxy_password));
    if (!opened->IsConnected() || opened->IsLost()) {
      log_message(kLogMain, "In %s: Cannot connect to %s for the FTP upload: %s", name.c_str(),
                  opened->Server().c_str(), FtpErrorText(platform::GetLastError()).c_str());
      return kNoAnswerStatus;
    }
    connection = upload_ftp_.Keep(std::move(opened), platform::NowMs());
  }
  const int status = UploadFtpFile(*connection, entry, body);
  // After any failure the next file starts on a new connection.
  if (status != kSentStatus) upload_ftp_.Close();
  return status;
}

int Section::UploadFtpFile(Ftp& connection, const QueuedFile& entry, const platform::BodySource& body) {
  // A path that names a file is the remote name; any other is the
  // directory the file goes to under its own name. A transfer name is
  // written in that directory and then renamed to the remote name.
  const bool whole_path = !UploadTakesFileName(url_path);
  const long slash = url_path.ReverseFind('/');
  const GStr remote_directory_part =
      whole_path ? (slash < 0 ? GStr() : url_path.Left(static_cast<size_t>(slash) + 1)) : url_path;
  const GStr target = whole_path ? url_path : url_path + entry.name;
  const GStr transfer = transfer_name.IsEmpty() ? GStr() : expand_time_pattern(transfer_name, platform::NowSeconds());
  const GStr remote = transfer.IsEmpty() ? target : remote_directory_part + transfer;
  const auto type = transfer_mode == 1 ? platform::FtpTransferType::kBinary : platform::FtpTransferType::kAscii;
  if (!connection.OpenFile(remote, type)) {
    log_message(kLogMain, "In %s: Cannot create request to %s (FTP upload to %s): %s", name.c_str(),
                PrintableLogText(remote.view()).c_str(), connection.Server().c_str(),
                FtpErrorText(platform::GetLastError()).c_str());
    return kNoAnswerStatus;
  }
  // An empty file is written too: the write closes the remote file, which
  // completes the transfer before the rename.
  if (!connection.Write(body)) {
    log_message(kLogMain, "In %s: sending of '%s' to %s failed.\n\t%s", name.c_str(),
                PrintableLogText(entry.name.view()).c_str(), MaskedUrl(url).c_str(),
                FtpErrorText(platform::GetLastError()).c_str());
    return kFtpWriteFailedStatus;
  }
  if (!transfer.IsEmpty() && !connection.RenameFile(remote, target)) {
    log_message(kLogMain, "In %s: renaming from '%s' to '%s' failed.\n\t%s", name.c_str(),
                PrintableLogText(remote.view()).c_str(), PrintableLogText(target.view()).c_str(),
                FtpErrorText(platform::GetLastError()).c_str());
    return kFtpRenameFailedStatus;
  }
  return kSentStatus;
}
