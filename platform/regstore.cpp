// The registry file's store: the cached parse and the atomic saves.
#include "platform/regstore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "platform/lasterror.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

constexpr const char* kDefaultRegistryPath = "/etc/fennor/registry.reg";

// The result code of a failed write to the registry file.
long WriteError(int error) {
  if (error == EACCES || error == EPERM || error == EROFS) return ERROR_ACCESS_DENIED;
  if (error == ENOENT) return ERROR_PATH_NOT_FOUND;
  return static_cast<long>(ErrnoToWin32(error));
}

std::string ReadFailure(const std::string& path, int error) {
  return "cannot read registry file '" + path + "': " + std::strerror(error);
}

// The failure of a path that is no regular file (a directory reads as
// "Is a directory", as reading it would say).
std::string KindFailure(const std::string& path, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return ReadFailure(path, EISDIR);
  return "cannot read registry file '" + path + "': it is " + FileKindName(FileKindOfMode(st.st_mode)) +
         ", not a regular file";
}

// The path a save replaces: the target of a symbolic link (resolved once,
// so the link stays and its target is updated), else the path itself.
std::string SaveTarget(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  // A dangling link: the file is made where it points.
  const ssize_t length = ::readlink(path.c_str(), resolved, sizeof resolved - 1);
  if (length <= 0) return path;
  const std::string target(resolved, static_cast<size_t>(length));
  return target.front() == '/' ? target : DirectoryOf(path) + "/" + target;
}

}  // namespace

bool ReadFileText(const std::string& path, std::string* text, FileVersion* version) {
  // Not blocking, so that a FIFO put in the file's place cannot hang the
  // open; anything but a regular file is refused.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return false;
  }
  *version = FileVersion::Of(st);
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text->append(chunk, static_cast<size_t>(got));
  }
}

std::string ConfiguredRegistryPath() {
  const char* configured = std::getenv("FENNOR_REGISTRY");
  return configured != nullptr ? configured : "";
}

std::string RegistryPath() {
  const std::string configured = ConfiguredRegistryPath();
  return configured.empty() ? kDefaultRegistryPath : configured;
}

RegStore& RegStore::Current() {
  static std::mutex lock;
  static auto* stores = new std::map<std::string, std::unique_ptr<RegStore>>;
  const std::string path = RegistryPath();
  std::lock_guard<std::mutex> hold(lock);
  std::unique_ptr<RegStore>& store = (*stores)[path];
  if (!store) store = std::make_unique<RegStore>(path);
  return *store;
}

long RegStore::Snapshot(std::shared_ptr<const RegTree>* tree) {
  std::lock_guard<std::mutex> hold(state_mutex_);
  Refresh();
  *tree = tree_;
  return error_;
}

std::string RegStore::ErrorText() {
  std::lock_guard<std::mutex> hold(state_mutex_);
  return error_text_;
}

std::string RegStore::StatusText() {
  std::lock_guard<std::mutex> hold(state_mutex_);
  Refresh();
  if (!error_text_.empty() || exists_) return error_text_;
  std::string text = ReadFailure(path_, ENOENT);
  struct stat st;
  const std::string directory = DirectoryOf(path_);
  if (::stat(directory.c_str(), &st) != 0) text += " (the directory '" + directory + "' is missing)";
  return text;
}

long RegStore::CheckWritable() const {
  if (::faccessat(AT_FDCWD, DirectoryOf(path_).c_str(), W_OK | X_OK, AT_EACCESS) != 0) return WriteError(errno);
  if (::faccessat(AT_FDCWD, path_.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT) return WriteError(errno);
  return ERROR_SUCCESS;
}

long RegStore::Modify(const std::function<long(RegTree& tree, bool* changed)>& change) {
  std::lock_guard<std::mutex> writing(write_mutex_);
  // The lock on the directory keeps other processes' saves out; the file
  // itself is replaced by each save, so it cannot carry the lock.
  UniqueFd directory(::open(DirectoryOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0) return WriteError(errno);
  if (::flock(directory.get(), LOCK_EX) != 0) return WriteError(errno);
  std::shared_ptr<const RegTree> current;
  long result = Snapshot(&current);
  if (result != ERROR_SUCCESS) return result;
  auto updated = std::make_shared<RegTree>(*current);
  bool changed = false;
  result = change(*updated, &changed);
  if (result != ERROR_SUCCESS || !changed) return result;
  result = Save(directory.get(), WriteRegFile(*updated));
  if (result != ERROR_SUCCESS) return result;
  struct stat st;
  std::lock_guard<std::mutex> hold(state_mutex_);
  if (::stat(path_.c_str(), &st) != 0) {
    loaded_ = false;
    return ERROR_SUCCESS;
  }
  version_ = FileVersion::Of(st);
  exists_ = true;
  loaded_ = true;
  tree_ = std::move(updated);
  error_ = ERROR_SUCCESS;
  error_text_.clear();
  return ERROR_SUCCESS;
}

void RegStore::Refresh() {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      SetMissing();
    } else {
      SetFailure(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_BADDB, ReadFailure(path_, errno));
    }
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    SetFailure(ERROR_BADDB, KindFailure(path_, st));
    return;
  }
  if (loaded_ && exists_ && FileVersion::Of(st) == version_) return;
  Load();
}

void RegStore::Load() {
  std::string text;
  FileVersion version;
  if (!ReadFileText(path_, &text, &version)) {
    if (errno == ENOENT) {
      SetMissing();
    } else {
      SetFailure(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_BADDB, ReadFailure(path_, errno));
    }
    return;
  }
  loaded_ = true;
  exists_ = true;
  version_ = version;
  auto tree = std::make_shared<RegTree>();
  RegParseError fault;
  if (!ParseRegFile(text, tree.get(), &fault)) {
    tree_.reset();
    error_ = ERROR_BADDB;
    Report("registry file '" + path_ + "' line " + std::to_string(fault.line) + ": " + fault.reason);
    return;
  }
  tree_ = std::move(tree);
  error_ = ERROR_SUCCESS;
  error_text_.clear();
}

void RegStore::SetMissing() {
  if (loaded_ && !exists_) return;
  loaded_ = true;
  exists_ = false;
  tree_ = std::make_shared<const RegTree>();
  error_ = ERROR_SUCCESS;
  error_text_.clear();
}

void RegStore::SetFailure(long code, const std::string& text) {
  loaded_ = false;
  tree_.reset();
  error_ = code;
  Report(text);
}

void RegStore::Report(const std::string& text) {
  if (text == error_text_) return;
  error_text_ = text;
  std::fprintf(stderr, "%s\n", text.c_str());
}

long RegStore::Save(int directory, const std::string& text) {
  const std::string target = SaveTarget(path_);
  std::string temp_path = target + ".XXXXXX";
  // A new file is made 0600 (it may hold scrambled credentials); a file that
  // exists keeps its mode and its owner.
  UniqueFd fd(::mkostemp(temp_path.data(), O_CLOEXEC));
  if (fd.get() < 0) return WriteError(errno);
  struct stat old;
  if (::stat(target.c_str(), &old) == 0) {
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) (void)!::fchown(fd.get(), old.st_uid, old.st_gid);
    (void)!::fchmod(fd.get(), old.st_mode & 07777);
  }
  if (!WriteAll(fd.get(), text) || ::fsync(fd.get()) != 0 || ::close(fd.release()) != 0 ||
      ::rename(temp_path.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp_path.c_str());
    return WriteError(error);
  }
  if (DirectoryOf(target) == DirectoryOf(path_)) {
    ::fsync(directory);
  } else {
    const UniqueFd target_directory(::open(DirectoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (target_directory.get() >= 0) ::fsync(target_directory.get());
  }
  return ERROR_SUCCESS;
}

}  // namespace platform
