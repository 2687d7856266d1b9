// The record that ties a database file to its write-ahead log, and the
// check before the first connection that moves another file's log aside.
#include "platform/sqlitelogowner.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cinttypes>
#include <map>
#include <mutex>
#include <string_view>

#include "platform/clock.h"
#include "platform/fileaccess.h"
#include "platform/lasterror.h"
#include "platform/sqliteheld.h"
#include "platform/sqlitefilesystem.h"
#include "platform/unique_fd.h"
#include "platform/winerror.h"

namespace platform {
namespace {

constexpr char kOwnerRecordSuffix[] = "-walowner";
// The first line of a record; a file that does not begin with it is no record.
constexpr char kOwnerRecordTitle[] = "SQLite write-ahead log owner 1";
// A log no longer than its header holds no frame, whoever's it is.
constexpr uint64_t kOwnerLogHeaderSize = 32;

// The identity of the file at path, links followed as SQLite follows them.
LogOwnerIdentity IdentityOfPath(const std::string& path) {
  LogOwnerIdentity identity;
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_SIZE | STATX_BTIME, &info) != 0) return identity;
  if (!(info.stx_mask & STATX_BTIME)) return identity;
  identity.device = makedev(info.stx_dev_major, info.stx_dev_minor);
  identity.inode = info.stx_ino;
  identity.birth_seconds = info.stx_btime.tv_sec;
  identity.birth_nanoseconds = info.stx_btime.tv_nsec;
  identity.size = info.stx_size;
  identity.known = true;
  return identity;
}

// An identity as a line of the record: device, inode, creation time.
std::string IdentityLine(const LogOwnerIdentity& identity) {
  char line[96];
  snprintf(line, sizeof line, "%" PRIu64 " %" PRIu64 " %" PRId64 " %" PRIu32 "\n", identity.device, identity.inode,
           identity.birth_seconds, identity.birth_nanoseconds);
  return line;
}

// Reads one identity line at *at; false when it is not one.
bool ReadIdentityLine(std::string_view* at, LogOwnerIdentity* identity) {
  const size_t end = at->find('\n');
  if (end == std::string_view::npos) return false;
  const std::string line(at->substr(0, end));
  int consumed = 0;
  if (sscanf(line.c_str(), "%" SCNu64 " %" SCNu64 " %" SCNd64 " %" SCNu32 "%n", &identity->device, &identity->inode,
             &identity->birth_seconds, &identity->birth_nanoseconds, &consumed) != 4 ||
      static_cast<size_t>(consumed) != line.size()) {
    return false;
  }
  identity->known = true;
  at->remove_prefix(end + 1);
  return true;
}

// The record beside the database at path; false when there is none or it
// is not whole (a write cut short reads as none).
bool ReadOwnerRecord(const std::string& path, LogOwnerPair* pair) {
  const UniqueFd fd(::open((path + kOwnerRecordSuffix).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return false;
  char bytes[512];
  ssize_t got;
  do {
    got = ::read(fd.get(), bytes, sizeof bytes);
  } while (got < 0 && errno == EINTR);
  return got > 0 && ParseSqliteLogOwnerRecord(std::string_view(bytes, static_cast<size_t>(got)), pair);
}

// Writes the record in place: a write cut short leaves a record that reads
// as none, which ties nothing.
void WriteOwnerRecord(const std::string& path, const LogOwnerPair& pair) {
  const UniqueFd fd(::open((path + kOwnerRecordSuffix).c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0) return;
  WriteAll(fd.get(), SqliteLogOwnerRecordText(pair));
}

// The process's view: the pair each database path was last seen or
// recorded with, so that only a change costs a look at the record; and the
// notice sink.
class LogOwners {
 public:
  static LogOwners& Instance() {
    static LogOwners owners;
    return owners;
  }

  bool Knows(const std::string& path, const LogOwnerPair& pair) {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = seen_.find(path);
    return found != seen_.end() && found->second.database == pair.database && found->second.log == pair.log;
  }

  // Writes the record of the pair beside the database at path unless it is
  // the one this process last saw there; one writer at a time.
  void Record(const std::string& path, const LogOwnerPair& pair) {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = seen_.find(path);
    if (found != seen_.end() && found->second.database == pair.database && found->second.log == pair.log) return;
    WriteOwnerRecord(path, pair);
    seen_[path] = pair;
  }

  // Held while a thread takes SQLite's locks to see whether any connection
  // has a database open: two threads that each took the shared lock would
  // each find the other's and neither would see the database alone.
  std::mutex& Judging() { return judging_; }

  void SetSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> hold(lock_);
    sink_ = std::move(sink);
  }

  void Tell(const std::string& text) {
    std::function<void(const std::string&)> sink;
    {
      std::lock_guard<std::mutex> hold(lock_);
      sink = sink_;
    }
    if (sink) sink(text);
  }

 private:
  std::mutex lock_;
  std::mutex judging_;
  std::map<std::string, LogOwnerPair> seen_;
  std::function<void(const std::string&)> sink_;
};

// Moves the file at from aside to from + suffix, or to a name with ".1",
// ".2", ... after it when that is taken: the new name, or empty with *error
// (a Windows error number) when it could not be moved.
std::string MoveAside(const std::string& from, const std::string& suffix, unsigned* error) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string to = from + suffix;
    if (attempt) to.append(".").append(std::to_string(attempt));
    *error = MoveFile(from, to);
    if (*error == ERROR_SUCCESS) return to;
    if (*error != ERROR_FILE_EXISTS) return "";
  }
  return "";
}

// Moves the log at the database's path and its index aside and tells why;
// false when the log could not be moved.
bool MoveForeignLogAside(const std::string& path) {
  char stamp[32];
  FormatUtcTime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", NowSeconds());
  const std::string suffix = std::string(".of-another-file-") + stamp;
  const std::string log = path + kSqliteLogSuffix;
  unsigned error = ERROR_SUCCESS;
  const std::string moved_log = MoveAside(log, suffix, &error);
  if (moved_log.empty()) {
    LogOwners::Instance().Tell("The write-ahead log '" + log + "' belongs to another file that was at '" + path +
                               "' before, and could not be moved aside: " + ErrorText(error) +
                               "; the database is not opened until it is gone");
    return false;
  }
  const std::string index = path + kSqliteIndexSuffix;
  const std::string moved_index = MoveAside(index, suffix, &error);
  LogOwners::Instance().Tell(
      "The write-ahead log '" + log + "' belongs to another file that was at '" + path +
      "' before (a process that used it ended without closing it, and the file was deleted or replaced): it was "
      "moved aside to '" +
      moved_log + "'" + (moved_index.empty() ? "" : " and its index to '" + moved_index + "'") +
      ", so that its rows never pass into the file there now");
  return true;
}

}  // namespace

std::string SqliteLogOwnerRecordText(const LogOwnerPair& pair) {
  return std::string(kOwnerRecordTitle) + "\n" + IdentityLine(pair.database) + IdentityLine(pair.log);
}

bool ParseSqliteLogOwnerRecord(std::string_view text, LogOwnerPair* pair) {
  const std::string_view title = kOwnerRecordTitle;
  if (text.substr(0, title.size()) != title || text.size() <= title.size() || text[title.size()] != '\n') return false;
  text.remove_prefix(title.size() + 1);
  return ReadIdentityLine(&text, &pair->database) && ReadIdentityLine(&text, &pair->log) && text.empty();
}

void SetSqliteNoticeSink(std::function<void(const std::string&)> sink) { LogOwners::Instance().SetSink(std::move(sink)); }

bool CheckSqliteLogOwner(sqlite3_file* file, const sqlite3_io_methods* system, const std::string& path) {
  LogOwnerPair now;
  now.log = IdentityOfPath(path + kSqliteLogSuffix);
  if (!now.log.known || now.log.size <= kOwnerLogHeaderSize) return true;
  now.database = IdentityOfPath(path);
  if (LogOwners::Instance().Knows(path, now)) return true;
  LogOwnerPair recorded;
  if (!ReadOwnerRecord(path, &recorded) || recorded.database == now.database || !(recorded.log == now.log)) {
    return true;
  }
  // The log is the one the record names, beside another database file.
  // Only while no connection of any process has the database open: one that
  // does already reads that log as its file's.
  std::lock_guard<std::mutex> judging(LogOwners::Instance().Judging());
  if (system->xLock(file, SQLITE_LOCK_SHARED) != SQLITE_OK) return true;
  bool moved = true;
  if (system->xLock(file, SQLITE_LOCK_EXCLUSIVE) == SQLITE_OK &&
      IdentityOfPath(path + kSqliteLogSuffix) == recorded.log && IdentityOfPath(path) == now.database) {
    moved = MoveForeignLogAside(path);
  }
  system->xUnlock(file, SQLITE_LOCK_NONE);
  return moved;
}

void NoteSqliteLogOwner(const std::string& wal_path) {
  const std::string_view suffix = kSqliteLogSuffix;
  if (wal_path.size() <= suffix.size() || std::string_view(wal_path).substr(wal_path.size() - suffix.size()) != suffix) {
    return;
  }
  const std::string path = wal_path.substr(0, wal_path.size() - suffix.size());
  const LogOwnerPair pair{IdentityOfPath(path), IdentityOfPath(wal_path)};
  if (!pair.database.known || !pair.log.known || LogOwners::Instance().Knows(path, pair)) return;
  // A database file replaced at the path after this process opened the one
  // it holds is not the log's: the record keeps naming the held one.
  if (!SqliteFileHeldAt(path, pair.database.device, pair.database.inode)) return;
  LogOwners::Instance().Record(path, pair);
}

}  // namespace platform
