// FTP source sections: the connection, the listing of the remote directory
// into the queue, and downloads into local temporary files.
#include <vector>

#include "common/base/exceptions.h"
#include "common/base/sysutil.h"
#include "platform/charclass.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/lasterror.h"
#include "service/config.h"
#include "service/crackurl.h"
#include "service/svclog.h"

namespace {

// A listed name that must not reach a local or remote path: a separator, a
// parent reference or a control character would let a server name files
// outside the section's directories.
bool IsSafeListedName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find("..") != std::string::npos) return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || charclass::IsControl(c)) return false;
  }
  return true;
}

}  // namespace

Ftp* Section::GetFtpConnection(const char* purpose) {
  if (!ftp_source) return nullptr;
  if (ftp_) {
    if (!ftp_->IsLost() && ftp_->CheckConnection()) return ftp_.get();
    log_message(kLogDetails, "In %s: FTP connection %s no longer connected!", name.c_str(), directory.c_str());
    ftp_.reset();
  }
  CrackedUrl parts;
  GStr credentials = src_authentication;
  if (!crack_url(directory, &credentials, &parts)) {
    throw GStr::Printf("Error in URL '%s': %s", directory.c_str(), Win32ErrorText(platform::GetLastError()).c_str());
  }
  remote_directory = parts.path;
  log_message(kLogDetails, "In %s: opening FTP connection to %s", name.c_str(), parts.host.c_str());
  auto connection = std::make_unique<Ftp>(parts.host.c_str(), parts.port, OrNull(parts.user), OrNull(parts.password),
                                          passive_ftp, OrNull(proxy), OrNull(proxy_user), OrNull(proxy_password));
  connection->SetSection(name);
  if (!connection->IsConnected() || connection->IsLost()) {
    log_message(kLogMain, "In %s: Cannot connect to %s for the FTP %s: %s", name.c_str(),
                connection->Server().c_str(), purpose, FtpErrorText(platform::GetLastError()).c_str());
    return nullptr;
  }
  ftp_ = std::move(connection);
  return ftp_.get();
}

void Section::PollFtpDirectory(const char* subdirectory) {
  Ftp* connection = GetFtpConnection("listing");
  if (!connection) return;
  const GStr relative = subdirectory ? GStr(subdirectory) : GStr();
  const GStr remote(platform::NativePath(
      (relative.IsEmpty() ? remote_directory : remote_directory + "/" + relative).view()));
  log_message(kLogDetails, "In %s: polling FTP directory %s", name.c_str(), remote.c_str());

  std::vector<GStr> subdirectories;
  for (const platform::FtpFindData* entry = connection->FindFirstFile(remote); entry;
       entry = connection->FindNextFile()) {
    if (entry->name == "." || entry->name == "..") continue;
    if (!IsSafeListedName(entry->name)) {
      log_message(kLogMain, "In %s: ignoring the listed name '%s' in %s: not a plain file name", name.c_str(),
                  entry->name.c_str(), remote.c_str());
      continue;
    }
    const GStr listed(entry->name);
    const GStr entry_relative = relative.IsEmpty() ? listed : relative + "/" + listed;
    if (entry->attributes & platform::kAttributeDirectory) {
      log_message(kLogWaits, "In %s: found subdirectory %s", name.c_str(), entry_relative.c_str());
      if (recursive && PassesFilters(listed)) subdirectories.push_back(entry_relative);
    } else {
      QueueFile(entry_relative, entry->last_write, false);
    }
  }
  for (const GStr& deeper : subdirectories) PollFtpDirectory(deeper.c_str());
}

GStr Section::FtpFetch(const GStr& file, int64_t mtime) {
  const GStr remote = GStr::Printf("%s/%s", remote_directory.c_str(), file.c_str());
  log_message(kLogDetails, "In %s: FTP Fetching %s", name.c_str(), remote.c_str());
  Ftp* connection = GetFtpConnection("download");
  if (!connection) return GStr();
  GStr local;
  try {
    local = MakeUniqueFileName("ftp_");
  } catch (GFatalExc* failure) {
    GExcHolder hold(failure);
    failure->Handled();
    log_message(kLogMain, "In %s: Cannot FTP download %s : %s", name.c_str(), remote.c_str(),
                failure->GetText().c_str());
    return GStr();
  }
  if (!connection->GetFile(remote, local)) {
    log_message(kLogMain, "In %s: Cannot FTP download %s from %s: %s", name.c_str(), remote.c_str(),
                connection->Server().c_str(), FtpErrorText(platform::GetLastError()).c_str());
    platform::DeleteFile(local.c_str());
    return GStr();
  }
  // The listed time is the server's wall clock: it is set as this
  // computer's local time.
  int64_t local_time = 0;
  if (mtime != 0 && platform::LocalWallToUnix(mtime, &local_time)) platform::SetFileTime(local.c_str(), local_time);
  return local;
}

void Section::CloseIdleFtpConnection(bool due_soon) {
  if (!ftp_) return;
  if (due_soon && ftp_->IsConnected() && !ftp_->IsLost()) return;
  log_message(kLogDetails, "In %s: closing FTP connection", name.c_str());
  ftp_.reset();
}
