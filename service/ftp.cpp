// The service's FTP connections over the platform's internet layer, and
// the shared session.
#include "service/ftp.h"

#include <algorithm>
#include <optional>
#include <string>

#include "common/base/strutil_escape.h"
#include "common/base/sysutil.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"
#include "service/svclog.h"
#include "service/usage.h"

namespace {

// Runs uploads, downloads, listings and directory creation on one server connection, on top of an
// internet session that all connections share. The constructor opens that session if needed and
// logs on; each operation then checks for a connection, sends the path with forward slashes and,
// on most failures, lets NoteFailure decide whether the connection counts as lost. A listing and
// an open remote file exclude each other, so starting either one ends both. An upload is OpenFile
// followed by Write, which also closes the file. Failures travel through the last error, so it is
// read or saved before anything that could overwrite it.
constexpr size_t kWritePieceBytes = 4096;

// The shared internet session; none until the first connection.
std::unique_ptr<platform::InternetSession>& SharedSession() {
  static std::unique_ptr<platform::InternetSession> session;
  return session;
}

// Keeps null apart from an empty text: null becomes no value, "" stays a value that is empty.
std::optional<std::string> Optional(const char* text) {
  return text ? std::optional<std::string>(text) : std::nullopt;
}

// A remote path as it is sent: backslashes as slashes.
std::string RemotePath(const GStr& path) { return platform::NativePath(path.view()); }

}  // namespace

GStr FtpErrorText(unsigned error) {
  GStr text = Win32ErrorText(error);
  const std::string reply = platform::InternetGetLastResponseInfo();
  // A local error such as ERROR_INVALID_HANDLE gets no server reply added, since the server did
  // not cause it.
  if (platform::IsInternetError(error) && !reply.empty()) text.AppendFormat("; the server said '%s'", reply.c_str());
  return text;
}

GStr FtpSpeedReport::Progress(size_t written, int64_t now_ms) {
  const int64_t elapsed = now_ms - last_ms_;
  // Both limits are strict: at exactly 10,000 ms nothing is due yet. Requiring new bytes also
  // keeps the speed above zero for the division below.
  if (elapsed <= interval_ms_ || written <= last_written_) return GStr();
  const double bytes_per_second = static_cast<double>(written - last_written_) * 1000.0 / static_cast<double>(elapsed);
  // With 2,048,000 of 4,096,000 bytes written after 20,000 ms, the speed is 102,400 bytes a
  // second, logged as 100.0 kB/sec with 20 seconds left. The min keeps the unsigned subtraction
  // from wrapping if written exceeds the total.
  const double seconds_left = static_cast<double>(total_ - std::min(written, total_)) / bytes_per_second;
  // Moving the base to this report makes the next speed that of the latest interval, not the
  // average since the start.
  last_ms_ = now_ms;
  last_written_ = written;
  interval_ms_ = kReportIntervalMs;
  return GStr::Printf("FTP transfer speed is %.1lf kB/sec - estimated %.0lf seconds left", bytes_per_second / 1024.0,
                      seconds_left);
}

Ftp::Ftp(const char* host, int port, const char* user, const char* password, bool passive, const char* proxy,
         const char* proxy_user, const char* proxy_password)
    : server_(GStr::Printf("%s:%d", host ? host : "", port)) {
  std::unique_ptr<platform::InternetSession>& session = SharedSession();
  if (!session) {
    log_message(kLogDetails, "Initializing WinInet Library");
    session = platform::InternetSession::Open(std::string(kProductName) + "/" + kProgramVersion, proxy ? proxy : "");
    // The shared slot stays empty after a failure, so the next connection tries to open the
    // session again.
    if (!session) {
      throw GStr::Printf("InternetOpen failed! Reason: %s\n", Win32ErrorText(platform::GetLastError()).c_str());
    }
  }
  platform::FtpLogon logon;
  logon.host = host ? host : "";
  logon.port = port;
  logon.user = Optional(user);
  logon.password = Optional(password);
  logon.passive = passive;
  logon.proxy = proxy ? proxy : "";
  if (proxy) {
    logon.proxy_user = Optional(proxy_user);
    logon.proxy_password = Optional(proxy_password);
  }
  connection_ = platform::FtpConnection::Connect(*session, logon);
  if (!connection_) NoteFailure();
}

Ftp::~Ftp() { Close(); }

void Ftp::Close() {
  // The listing and the file work through the connection, so they are released before it.
  find_.reset();
  file_.reset();
  connection_.reset();
}

void Ftp::NoteFailure() {
  // Reads the last error, so it must run before any call that may change it. Other errors leave
  // the connection in use; once set, the mark stays for the life of the object.
  if (platform::IsInternetError(platform::GetLastError())) lost_ = true;
}

GStr Ftp::SectionPrefix() const { return section_.IsEmpty() ? GStr() : GStr::Printf("In %s: ", section_.c_str()); }

bool Ftp::HasConnection() const {
  if (connection_) return true;
  platform::SetLastError(platform::ERROR_INVALID_HANDLE);
  return false;
}

bool Ftp::CheckConnection() {
  // A lost connection is refused without another round trip to the server.
  if (!connection_ || lost_) return false;
  if (connection_->Noop()) return true;
  NoteFailure();
  return false;
}

bool Ftp::IsAlive() { return connection_ && connection_->IsAlive(); }

const platform::FtpFindData* Ftp::FindFirstFile(const GStr& path) {
  find_.reset();
  file_.reset();
  if (!HasConnection()) return nullptr;
  find_ = connection_->FindFirstFile(RemotePath(path), &find_data_);
  if (find_) return &find_data_;
  const unsigned error = platform::GetLastError();
  // The last error stays ERROR_NO_MORE_FILES here, which is how PollFtpDirectory tells an empty
  // directory from a failed listing.
  if (error == platform::ERROR_NO_MORE_FILES) return nullptr;
  NoteFailure();
  log_message(kLogMain, "%sFTP listing of '%s' on %s failed: %s", SectionPrefix().c_str(),
              PrintableLogText(path.view()).c_str(), server_.c_str(), FtpErrorText(error).c_str());
  // Logging may have changed the last error, and the caller still reads it for its own message.
  platform::SetLastError(error);
  return nullptr;
}

const platform::FtpFindData* Ftp::FindNextFile() {
  if (!find_) return nullptr;
  const platform::FtpFindData* entry = find_->FindNextFile();
  if (!entry) {
    find_.reset();
    return nullptr;
  }
  // The entry is copied into the same member that FindFirstFile fills, so each call overwrites the
  // entry returned before.
  find_data_ = *entry;
  return &find_data_;
}

bool Ftp::OpenFile(const GStr& path, platform::FtpTransferType type) {
  find_.reset();
  file_.reset();
  if (!HasConnection()) return false;
  file_ = connection_->OpenFile(RemotePath(path), type);
  if (file_) return true;
  NoteFailure();
  return false;
}

bool Ftp::Write(const platform::BodySource& body) {
  if (!file_) {
    platform::SetLastError(platform::ERROR_INVALID_HANDLE);
    return false;
  }
  const size_t length = static_cast<size_t>(body.size);
  FtpSpeedReport report(platform::clock_ms(), length);
  char piece[kWritePieceBytes];
  // An empty body skips the loop but still reaches Close, which finishes an empty remote file.
  for (size_t written = 0; written < length;) {
    const long got = body.read(written, piece, std::min(length - written, kWritePieceBytes));
    if (got <= 0) {
      const unsigned error = got < 0 ? platform::GetLastError() : platform::ERROR_HANDLE_EOF;
      // Abort instead of Close, so that a partial body is not finished as a whole file. The error
      // was saved first because Abort may replace it.
      file_->Abort();
      file_.reset();
      platform::SetLastError(error);
      return false;
    }
    if (!file_->Write(piece, static_cast<size_t>(got))) {
      NoteFailure();
      return false;
    }
    written += static_cast<size_t>(got);
    const GStr line = report.Progress(written, platform::clock_ms());
    if (!line.IsEmpty()) log_message(kLogDetails, "%s", line.c_str());
  }
  // Sending every piece is not enough: the result of Close decides whether the upload succeeded.
  const bool closed = file_->Close();
  if (!closed) NoteFailure();
  file_.reset();
  return closed;
}

bool Ftp::GetFile(const GStr& remote, const GStr& local) {
  if (!HasConnection()) return false;
  if (connection_->GetFile(RemotePath(remote), std::string(local.view()))) return true;
  NoteFailure();
  return false;
}

bool Ftp::DeleteFile(const GStr& path) {
  if (!HasConnection()) return false;
  if (connection_->DeleteFile(RemotePath(path))) return true;
  NoteFailure();
  return false;
}

bool Ftp::RenameFile(const GStr& from, const GStr& to) {
  if (!HasConnection()) return false;
  if (connection_->RenameFile(RemotePath(from), RemotePath(to))) return true;
  NoteFailure();
  return false;
}

bool Ftp::CreateDirectory(GStr& path) {
  // Expanded before the connection check, so the caller gets the final path back even when this
  // fails.
  path = expand_time_pattern(path, platform::NowSeconds());
  if (!HasConnection()) return false;
  const std::string full = RemotePath(path);
  const size_t last = full.rfind('/');
  if (last == std::string::npos) return true;
  const std::string directory = full.substr(0, last);
  // For "/a/b/f.txt" the directory is "/a/b", and the prefixes tried are "/a" and then "/a/b".
  // Letting end reach the size handles the last directory, which no slash follows.
  for (size_t end = directory[0] == '/' ? 1 : 0; end <= directory.size(); ++end) {
    if (end < directory.size() && directory[end] != '/') continue;
    const std::string prefix = directory.substr(0, end);
    // A prefix ending in a slash comes from a doubled slash, as in "a//b", and names no new
    // directory.
    if (prefix.empty() || prefix.back() == '/' || connection_->SetCurrentDirectory(prefix)) continue;
    log_message(kLogDetails, "Creating FTP directory %s", PrintableLogText(prefix).c_str());
    if (!connection_->CreateDirectory(prefix)) {
      const unsigned error = platform::GetLastError();
      NoteFailure();
      log_message(kLogMain, "%sCannot create directory %s on %s: %s", SectionPrefix().c_str(),
                  PrintableLogText(prefix).c_str(), server_.c_str(), FtpErrorText(error).c_str());
      platform::SetLastError(error);
      return false;
    }
  }
  return true;
}

void close_internet_session() { SharedSession().reset(); }
