// The response rules at work: the rule a status selects, and the actions
// of its chain on the queue entry and its file.
#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "common/base/strutil_escape.h"
#include "common/base/sysutil.h"
#include "platform/clock.h"
#include "platform/beneath.h"
#include "platform/fileaccess.h"
#include "platform/files.h"
#include "platform/lasterror.h"
#include "platform/replacement.h"
#include "platform/winerror.h"
#include "service/config.h"
#include "service/ftp.h"
#include "service/replaced_files.h"
#include "service/sendfile.h"
#include "service/svclog.h"

namespace {

// Seconds until a failed move is tried again.
constexpr int64_t kMoveRetrySeconds = 300;

// The pause after each beep of a rule, in milliseconds.
constexpr unsigned kBeepPauseMs = 100;

// A text that is no time pattern, made safe to expand as one: "%" doubled.
GStr EscapePercent(const GStr& text) {
  std::string escaped;
  for (char c : text.view()) {
    escaped += c;
    if (c == '%') escaped += '%';
  }
  return GStr(escaped);
}

// Whether a relative name joined to a folder names something inside it:
// not empty, not absolute, and no part between its "/" is empty, "." or
// "..". A backslash is an ordinary character.
bool StaysInsideFolder(std::string_view relative) {
  if (relative.empty()) return false;
  for (size_t start = 0; start <= relative.size();) {
    const size_t slash = std::min(relative.find('/', start), relative.size());
    const std::string_view part = relative.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = slash + 1;
  }
  return true;
}

// Whether a rule's directory argument stands on its own: it begins with a
// separator or names a drive.
bool IsAbsoluteArgument(const GStr& argument) {
  return (!argument.IsEmpty() && (argument[0] == '/' || argument[0] == '\\')) ||
         (argument.GetLength() > 1 && argument[1] == ':');
}

}  // namespace

GStr Section::LocalPath(const QueuedFile& entry) const { return directory + "/" + entry.name; }

void Section::ApplyResponse(QueuedFile& entry, int status, const GDataBuffer* body) {
  const auto apply = [&] {
    const int winner = select_response_rule(rules, status, entry.attempts);
    if (winner < 0) {
      log_message(kLogFileActions, "In %s: no action for status %d - ignoring file '%s'", name.c_str(), status,
                  PrintableLogText(entry.name.view()).c_str());
      entry.active = false;
      entry.next_try = 0;
      return;
    }
    const ResponseRule& chosen = rules[static_cast<size_t>(winner)];
    log_message(kLogDetails, "In %s: response %d triggers action '%s'", name.c_str(), status,
                chosen.action_text.c_str());
    for (size_t i = static_cast<size_t>(winner); i < rules.size() && rules[i].status_list == chosen.status_list;
         ++i) {
      if (!RunAction(rules[i], entry, body)) return;
    }
    entry.active = false;
    entry.next_try = 0;
  };
  apply();
  queue.Touch(entry);
}

bool Section::RunAction(const ResponseRule& rule, QueuedFile& entry, const GDataBuffer* body) {
  switch (rule.action) {
    case ResponseAction::kIgnore:
      log_message(kLogFileActions, "In %s: ignoring file '%s'", name.c_str(),
                  PrintableLogText(entry.name.view()).c_str());
      return true;
    case ResponseAction::kDelete:
      DeleteAction(entry);
      return true;
    case ResponseAction::kMove:
      return MoveAction(rule, entry);
    case ResponseAction::kResetArchive:
      if (!ftp_source) {
        const unsigned error = platform::ResetFileAttributes(LocalPath(entry).c_str());
        if (error) {
          log_message(kLogFileActions, "In %s: resetting archive attribute for '%s' failed: %s", name.c_str(),
                      PrintableLogText(entry.name.view()).c_str(), Win32ErrorText(error).c_str());
        } else {
          log_message(kLogFileActions, "In %s: resetting archive attribute for '%s'", name.c_str(),
                      PrintableLogText(entry.name.view()).c_str());
        }
      }
      entry.remove = true;
      return true;
    case ResponseAction::kRetry:
      log_message(kLogFileActions, "In %s: retrying file '%s' after %d seconds", name.c_str(),
                  PrintableLogText(entry.name.view()).c_str(), rule.first);
      entry.active = true;
      entry.next_try = platform::NowSeconds() + rule.first;
      return false;
    case ResponseAction::kBeep:
      beep(static_cast<unsigned>(rule.second), static_cast<unsigned>(rule.first));
      std::this_thread::sleep_for(std::chrono::milliseconds(kBeepPauseMs));
      return true;
    case ResponseAction::kFlush: {
      const int64_t now = platform::NowSeconds();
      for (QueuedFile& other : queue) {
        other.active = true;
        other.next_try = now;
        queue.Touch(other);
      }
      next_process_time = now;
      return true;
    }
    case ResponseAction::kReplaceFile:
      ReplaceFileAction(entry, body);
      return true;
    case ResponseAction::kCopyLog:
      if (ftp_source) {
        log_message(kLogMain, "In %s: action 'copylog' not currently supported for FTP sources", name.c_str());
      } else {
        const GStr target =
            (IsAbsoluteArgument(rule.argument) ? rule.argument : directory + "/" + rule.argument) + "/";
        log_message(kLogFileActions, "In %s: copying current logfile to %s", name.c_str(),
                    PrintableLogText(target.view()).c_str());
        copy_log_file(platform::NativePath(target.view()).c_str());
      }
      return true;
  }
  return true;
}

void Section::DeleteAction(QueuedFile& entry) {
  entry.remove = true;
  GStr failure;
  if (ftp_source) {
    Ftp* connection = GetFtpConnection("deletion");
    if (!connection) return;
    if (!connection->DeleteFile(remote_directory + "/" + entry.name)) {
      failure = FtpErrorText(platform::GetLastError());
    }
  } else if (const unsigned error = platform::DeleteFile(LocalPath(entry).c_str())) {
    failure = Win32ErrorText(error);
  }
  if (failure.IsEmpty()) {
    log_message(kLogFileActions, "In %s: removing file '%s'", name.c_str(),
                PrintableLogText(entry.name.view()).c_str());
  } else {
    log_message(kLogMain, "In %s: removing of file '%s' failed: %s", name.c_str(),
                PrintableLogText(entry.name.view()).c_str(), failure.c_str());
  }
}

bool Section::MoveAction(const ResponseRule& rule, QueuedFile& entry) {
  const bool absolute = IsAbsoluteArgument(rule.argument);
  // The file keeps its own name in the action's folder, taken as it is: a
  // backslash is a character of the name, never a separator. Only the
  // rule's argument is a path pattern ("\" read as "/", time fields).
  const GStr leaf = preserve_dirs ? entry.name : LastNameComponent(entry.name);
  const GStr shown = PrintableLogText(entry.name.view());
  if (!StaysInsideFolder(leaf.view())) {
    log_message(kLogMain, "In %s: not moving file '%s': its name would leave the destination folder", name.c_str(),
                shown.c_str());
    entry.active = false;
    entry.next_try = 0;
    return false;
  }
  GStr line;
  GStr failure;
  if (ftp_source && !absolute) {
    const GStr from = remote_directory + "/" + entry.name;
    GStr to(platform::NativePath(
        (EscapePercent(remote_directory) + "/" + rule.argument + "/" + EscapePercent(leaf)).view()));
    Ftp* connection = GetFtpConnection("move");
    const bool prepared = connection && connection->CreateDirectory(to);
    line = GStr::Printf("In %s: moving FTP file '%s' to '%s'", name.c_str(), PrintableLogText(from.view()).c_str(),
                        PrintableLogText(to.view()).c_str());
    if (!prepared) {
      failure = ": failed to prepare destination directory (retrying in 300 seconds)";
    } else if (!connection->RenameFile(from, to)) {
      failure = GStr::Printf(" failed: %s (retrying in 300 seconds)", FtpErrorText(platform::GetLastError()).c_str());
    }
  } else {
    const GStr source = ftp_source ? entry.temp_file : LocalPath(entry);
    // The section directory is no pattern: only the rule's argument may
    // hold time fields.
    GStr folder = (absolute ? rule.argument : EscapePercent(directory) + "/" + rule.argument) + "/";
    const bool folder_made = create_directories(folder);
    const GStr target = folder + leaf;
    if (!folder_made || !create_parent_directories(target)) {
      line = GStr::Printf("In %s: moving file '%s' to '%s'", name.c_str(), shown.c_str(),
                          PrintableLogText(target.view()).c_str());
      failure = ": failed to prepare destination directory (retrying in 300 seconds)";
    } else {
      GStr candidate = target;
      unsigned error = platform::MoveFile(source.c_str(), candidate.c_str());
      for (int suffix = 1; error == platform::ERROR_FILE_EXISTS;
           ++suffix) {
        candidate = GStr::Printf("%s.%d", target.c_str(), suffix);
        error = platform::MoveFile(source.c_str(), candidate.c_str());
      }
      line = GStr::Printf("In %s: moving file '%s' to '%s'", name.c_str(), shown.c_str(),
                          PrintableLogText(candidate.view()).c_str());
      if (error) {
        failure = GStr::Printf(" failed: %s (retrying in 300 seconds)", Win32ErrorText(error).c_str());
      } else if (ftp_source) {
        Ftp* connection = GetFtpConnection("deletion");
        if (!connection || !connection->DeleteFile(remote_directory + "/" + entry.name)) {
          failure = GStr::Printf(" failed to remove src file at FTP server: %s (retrying in 300 seconds)",
                                 FtpErrorText(platform::GetLastError()).c_str());
          platform::DeleteFile(candidate.c_str());
        }
      }
    }
  }
  if (failure.IsEmpty()) {
    log_message(kLogFileActions, "%s", line.c_str());
    entry.remove = true;
    return true;
  }
  log_message(kLogMain, "%s%s", line.c_str(), failure.c_str());
  entry.active = true;
  entry.next_try = platform::NowSeconds() + kMoveRetrySeconds;
  if (next_process_time == 0 || entry.next_try < next_process_time) next_process_time = entry.next_try;
  return false;
}

void Section::ReplaceFileAction(QueuedFile& entry, const GDataBuffer* body) {
  if (ftp_source) {
    log_message(kLogMain, "In %s: action 'replacefile' not currently supported for FTP sources", name.c_str());
    return;
  }
  const GStr local = LocalPath(entry);
  const GStr shown = PrintableLogText(local.view());
  // The backup takes the place of the file name's extension, never of a dot
  // in a directory name.
  const long slash = local.ReverseFind('/');
  const long dot = local.ReverseFind('.');
  const GStr stem = dot > slash ? local.Left(static_cast<size_t>(dot)) : local;
  const platform::BeneathBase folder(directory.c_str());
  platform::FileReplacement replacement(folder, std::string(entry.name.view()));
  // Only the file that was sent is replaced, never a link or another file
  // put in its place since, nor the file written again: its owner and
  // permission bits are taken from it, not through a name.
  const bool still_sent =
      replacement.Check({entry.device, entry.inode, entry.size, entry.mtime, entry.mtime_nsec}) == 0;
  platform::FileState written;
  if (const unsigned error = replacement.Write(body_bytes(body), &written)) {
    log_message(kLogMain, "In %s: replacefile failed - could not write to '%s': %s", name.c_str(), shown.c_str(),
                Win32ErrorText(error).c_str());
    return;
  }
  if (!still_sent) {
    KeepAnswer(replacement, local, stem);
    return;
  }
  // The new file is known as the service's own before it takes the name: a
  // run that ends between the two leaves a record that matches no file,
  // never a replaced file that a start would send again.
  ReplacedFiles& record = replaced_files();
  const WrittenStamp stamp{written.mtime, written.mtime_nsec, written.size};
  if (const unsigned error = record.Remember(std::string(local.view()), stamp)) {
    log_message(kLogMain,
                "In %s: the record of replaced files '%s' cannot be written: %s; '%s' is sent again after a restart",
                name.c_str(), PrintableLogText(record.state_path()).c_str(), Win32ErrorText(error).c_str(),
                shown.c_str());
  }
  // The original gets its backup's name beside its own, so the name always
  // holds a file. An older backup of that name is never replaced: the
  // backup then takes the first free numbered name ("a.1.bak"); one that
  // already is the original's name (a replacement cut short) is kept. A
  // name taken by a directory is no backup: the action fails.
  GStr backup = stem + "." + kReplaceBackupExtension;
  if (backup != local) {
    unsigned error = replacement.LinkBackup(std::string(LastNameComponent(backup).view()));
    for (int number = 1; error == platform::ERROR_FILE_EXISTS; ++number) {
      backup = GStr::Printf("%s.%d.%s", stem.c_str(), number, kReplaceBackupExtension);
      error = replacement.LinkBackup(std::string(LastNameComponent(backup).view()));
    }
    if (error) {
      record.Forget(std::string(local.view()));
      log_message(kLogMain, "In %s: replacefile failed - could not rename '%s' to '%s': %s", name.c_str(),
                  shown.c_str(), PrintableLogText(backup.view()).c_str(), Win32ErrorText(error).c_str());
      return;
    }
  }
  if (const unsigned error = replacement.Commit()) {
    record.Forget(std::string(local.view()));
    log_message(kLogMain, "In %s: replacefile failed - could not write to '%s': %s", name.c_str(), shown.c_str(),
                Win32ErrorText(error).c_str());
    return;
  }
  if (backup != local) {
    log_message(kLogFileActions, "In %s: replaced contents of file '%s', the original kept as '%s'", name.c_str(),
                shown.c_str(), PrintableLogText(backup.view()).c_str());
  } else {
    log_message(kLogFileActions, "In %s: replaced contents of file '%s'", name.c_str(), shown.c_str());
  }
  // The file as the service wrote it is not sent again; once it changes it
  // is a new file.
  entry.mtime = written.mtime;
  entry.mtime_nsec = written.mtime_nsec;
  entry.size = written.size;
  entry.device = written.device;
  entry.inode = written.inode;
  entry.written = true;
}

void Section::KeepAnswer(platform::FileReplacement& replacement, const GStr& local, const GStr& stem) {
  GStr kept = stem + "." + kReplaceAnswerExtension;
  unsigned error = replacement.KeepAs(std::string(LastNameComponent(kept).view()));
  for (int number = 1; error == platform::ERROR_FILE_EXISTS; ++number) {
    kept = GStr::Printf("%s.%d.%s", stem.c_str(), number, kReplaceAnswerExtension);
    error = replacement.KeepAs(std::string(LastNameComponent(kept).view()));
  }
  const GStr shown = PrintableLogText(local.view());
  if (error) {
    log_message(kLogMain,
                "In %s: replacefile refused - '%s' is no longer the file that was sent; the answer cannot be kept: %s",
                name.c_str(), shown.c_str(), Win32ErrorText(error).c_str());
    return;
  }
  log_message(kLogMain,
              "In %s: replacefile refused - '%s' is no longer the file that was sent; the answer kept as '%s'",
              name.c_str(), shown.c_str(), PrintableLogText(kept.view()).c_str());
}
