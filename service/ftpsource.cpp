// FTP source sections: the connection, the listing of the remote directory
// into the queue, and downloads into local temporary files; and the closing
// of a section's idle FTP connections.
#include <vector>

#include "common/base/exceptions.h"
#include "common/base/strutil_escape.h"
#include "common/base/sysutil.h"
#include "platform/charclass.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/lasterror.h"
#include "platform/transferstop.h"
#include "platform/winerror.h"
#include "service/config.h"
#include "service/crackurl.h"
#include "service/svclog.h"

namespace {

// A listed name that must not reach a local or remote path: "." or "..",
// a separator or a control character (CR, LF, NUL among them) would let a
// server name files outside the section's directories. Dots inside a name
// ("report..2024.csv") are an ordinary name.
bool IsSafeListedName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || charclass::IsControl(c)) return false;
  }
  return true;
}

// The deepest level below the source directory that a recursive scan
// lists, and the time one scan may take.
constexpr int kFtpMaxDepth = 32;
constexpr int kFtpScanSeconds = 300;

}  // namespace

Ftp* Section::GetFtpConnection(const char* purpose) {
  if (!ftp_source) return nullptr;
  if (ftp_.IsOpen()) {
    if (Ftp* kept = ftp_.Reuse(platform::NowMs())) return kept;
    log_message(kLogDetails, "In %s: FTP connection %s no longer connected!", name.c_str(),
                MaskedUrl(directory).c_str());
  }
  CrackedUrl parts;
  GStr credentials = src_authentication;
  if (!crack_url(directory, &credentials, &parts)) {
    throw GStr::Printf("Error in URL '%s': %s", MaskedUrl(directory).c_str(),
                       Win32ErrorText(platform::GetLastError()).c_str());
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
  return ftp_.Keep(std::move(connection), platform::NowMs());
}

void Section::PollFtpDirectory(const char* subdirectory) {
  // The walk goes depth first in listing order, on a list of the
  // directories still to list rather than by recursion, so that neither a
  // directory loop on the server nor a deep tree can grow the stack.
  struct Pending {
    GStr relative;
    int depth;
  };
  std::vector<Pending> pending{{subdirectory ? GStr(subdirectory) : GStr(), 0}};
  const int64_t deadline_ms = platform::NowMs() + kFtpScanSeconds * 1000;
  while (!pending.empty()) {
    if (platform::IsTransferStopRequested()) return;
    if (platform::NowMs() >= deadline_ms) {
      log_message(kLogMain, "In %s: FTP scan took more than %d seconds: %d director%s not listed", name.c_str(),
                  kFtpScanSeconds, static_cast<int>(pending.size()), pending.size() == 1 ? "y" : "ies");
      return;
    }
    const Pending current = std::move(pending.back());
    pending.pop_back();
    Ftp* connection = GetFtpConnection("listing");
    if (!connection) return;
    const GStr& relative = current.relative;
    const GStr remote(platform::NativePath(
        (relative.IsEmpty() ? remote_directory : remote_directory + "/" + relative).view()));
    log_message(kLogDetails, "In %s: polling FTP directory %s", name.c_str(), PrintableLogText(remote.view()).c_str());

    std::vector<GStr> subdirectories;
    const platform::FtpFindData* entry = connection->FindFirstFile(remote);
    if (!entry && platform::GetLastError() != platform::ERROR_NO_MORE_FILES) {
      log_message(kLogMain, "In %s: giving up the listing of FTP directory %s: %s", name.c_str(),
                  PrintableLogText(remote.view()).c_str(), FtpErrorText(platform::GetLastError()).c_str());
      return;
    }
    for (; entry; entry = connection->FindNextFile()) {
      if (entry->name == "." || entry->name == "..") continue;
      if (!IsSafeListedName(entry->name)) {
        log_message(kLogMain, "In %s: ignoring the listed name '%s' in %s: not a plain file name", name.c_str(),
                    PrintableLogText(entry->name).c_str(), PrintableLogText(remote.view()).c_str());
        continue;
      }
      const GStr listed(entry->name);
      const GStr entry_relative = relative.IsEmpty() ? listed : relative + "/" + listed;
      if (entry->attributes & platform::kAttributeDirectory) {
        log_message(kLogWaits, "In %s: found subdirectory %s", name.c_str(),
                    PrintableLogText(entry_relative.view()).c_str());
        if (recursive && PassesFilters(listed)) subdirectories.push_back(entry_relative);
      } else {
        QueueFile(entry_relative, entry->last_write, false);
      }
    }
    if (!subdirectories.empty() && current.depth >= kFtpMaxDepth) {
      log_message(kLogMain, "In %s: not listing the %d subdirectories of %s: deeper than %d levels", name.c_str(),
                  static_cast<int>(subdirectories.size()), PrintableLogText(remote.view()).c_str(), kFtpMaxDepth);
      continue;
    }
    for (auto deeper = subdirectories.rbegin(); deeper != subdirectories.rend(); ++deeper) {
      pending.push_back({std::move(*deeper), current.depth + 1});
    }
  }
}

GStr Section::FtpFetch(const GStr& file, int64_t mtime) {
  const GStr remote = GStr::Printf("%s/%s", remote_directory.c_str(), file.c_str());
  log_message(kLogDetails, "In %s: FTP Fetching %s", name.c_str(), PrintableLogText(remote.view()).c_str());
  Ftp* connection = GetFtpConnection("download");
  if (!connection) return GStr();
  GStr local;
  try {
    local = MakeUniqueFileName("ftp_");
  } catch (GFatalExc* failure) {
    GExcHolder hold(failure);
    failure->Handled();
    log_message(kLogMain, "In %s: Cannot FTP download %s : %s", name.c_str(), PrintableLogText(remote.view()).c_str(),
                failure->GetText().c_str());
    return GStr();
  }
  if (!connection->GetFile(remote, local)) {
    log_message(kLogMain, "In %s: Cannot FTP download %s from %s: %s", name.c_str(),
                PrintableLogText(remote.view()).c_str(),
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
  const int64_t now_ms = platform::NowMs();
  for (KeptFtp* kept : {&ftp_, &upload_ftp_}) {
    if (!kept->IsOpen() || (due_soon && kept->MayStay(now_ms))) continue;
    log_message(kLogDetails, "In %s: closing FTP connection", name.c_str());
    kept->Close();
  }
}
