// File-system calls the engine's system utilities need, with Windows error
// numbers: path spelling, attributes, directory listings, new files created
// exclusively and the private directory inside a shared temporary folder.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

struct stat;

namespace platform {

// Attribute bits as the original platform reports them.
inline constexpr uint32_t kAttributeReadOnly = 0x01;
inline constexpr uint32_t kAttributeHidden = 0x02;
inline constexpr uint32_t kAttributeDirectory = 0x10;
inline constexpr uint32_t kAttributeNormal = 0x80;
inline constexpr uint32_t kInvalidFileAttributes = 0xFFFFFFFF;

// A path from the registry, a page or a procedure with every "\" read as "/".
std::string NativePath(std::string_view path);

// The attributes of the path (GetFileAttributes): directory, read-only (no
// write permission for anyone), hidden (name begins with "."), else normal.
// kInvalidFileAttributes with the last error set when the path cannot be read.
uint32_t GetFileAttributes(const std::string& path);
// The same from what stat gave for the path.
uint32_t FileAttributesOf(const struct stat& info, const std::string& path);

// One entry of a directory listing.
struct DirectoryEntry {
  std::string name;
  bool is_directory = false;
  bool is_regular = false;  // a regular file (not a link, device, pipe or socket)
  uint64_t size = 0;        // 0 for directories and symbolic links
  int64_t mtime = 0;        // last modification, seconds since 1970
  int32_t mtime_nsec = 0;   // and its nanoseconds within that second
};

// The entries of a directory without "." and "..". Symbolic links are not
// followed: they are listed as files of size 0. Returns 0 or the Windows
// error number.
unsigned ListDirectory(const std::string& path, std::vector<DirectoryEntry>* entries);
// The same entries handed to visit one by one as they are read, so that a
// large directory is never held whole; an error after some entries ends the
// listing there.
unsigned VisitDirectory(const std::string& path, const std::function<void(const DirectoryEntry&)>& visit);

// Creates a new, empty file for reading and writing, only if the name is not
// taken, never through a symbolic link, readable only by the owner (0600),
// and closes it; with remove_after the file is deleted again at once (a
// probe that the directory takes new files). Returns 0, 80 when the name
// exists, or another Windows error number.
unsigned CreateNewFile(const std::string& path, bool remove_after);

// Writes bytes into a new file, only if the name is not taken and never
// through a symbolic link (mode 0666 less the umask, as fopen makes files).
// Returns 0, 80 when the name exists, or another Windows error number; a
// file that could not be written whole is removed again.
unsigned WriteNewFile(const std::string& path, std::string_view bytes);

// Makes sure path is a directory of the calling user's own, not a symbolic
// link, that nobody else may enter (mode 0700): creates it when missing and
// takes the group and other permissions away when it is ours. Returns 0, or
// 5 when the name belongs to another user or is not a directory, or another
// Windows error number.
unsigned MakePrivateDirectory(const std::string& path);

// True when path names an existing directory (symbolic links followed).
bool IsDirectory(const std::string& path);

// The directory a path names a file in ("." for a bare name).
std::string DirectoryOf(const std::string& path);

// The path made absolute against the working directory (not resolved).
std::string AbsolutePath(const std::string& path);

// The path made absolute with its symbolic links and "." and ".." resolved,
// so that two names of one file give one text; AbsolutePath when it cannot
// be resolved (a missing file).
std::string ResolvedPath(const std::string& path);

// The working directory; "" when it cannot be read.
std::string CurrentDirectory();

// What a path names, symbolic links followed.
enum class FileKind { kMissing, kRegular, kDirectory, kFifo, kCharacterDevice, kBlockDevice, kSocket, kOther };

struct FileFacts {
  FileKind kind = FileKind::kMissing;
  uint32_t mode = 0;  // the permission bits (07777)
  uint64_t size = 0;  // the length in bytes
  uint64_t device = 0;  // with inode: which file it is, whatever its path
  uint64_t inode = 0;
};

// The kind of a file by the type bits of its st_mode.
FileKind FileKindOfMode(unsigned mode);

// The facts of path. Returns 0 (a missing path is kind kMissing) or the
// Windows error number of a path that cannot be looked at (a loop of
// symbolic links, a component that is no directory, no permission).
unsigned GetFileFacts(const std::string& path, FileFacts* facts);

// Whether the process may write the file at path: 0 (also for a missing
// path), or the Windows error number of why not (a read-only file system,
// an immutable file, no permission).
unsigned CheckWritable(const std::string& path);

// A word for a kind: "a regular file", "a directory", "a FIFO", ...;
// "missing", and "of an unknown kind" for kOther.
const char* FileKindName(FileKind kind);

// Creates one directory (mode 0777 less the umask). Returns 0, or the
// Windows error number; a directory that exists already counts as made.
unsigned CreateDirectory(const std::string& path);

// A stream closed with its owner.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// Opens a file as fopen does; null with the Windows error number in *error.
UniqueFile OpenFile(const std::string& path, const char* mode, unsigned* error);

// Opens a file for appending and takes an exclusive lock on it that other
// writers honour; null with the Windows error number in *error (32 when
// another writer holds the lock). Child processes do not inherit the file.
UniqueFile OpenFileLockedForAppend(const std::string& path, unsigned* error);

// True when something exists under path (symbolic links not followed).
bool PathExists(const std::string& path);

// Whether path names a regular file (symbolic links not followed), and its
// modification time (seconds since 1970) and, when size is given, its size,
// and when mtime_nsec is given, the nanoseconds of its modification time.
bool IsRegularFile(const std::string& path, int64_t* mtime, int64_t* size = nullptr, int32_t* mtime_nsec = nullptr);

// Sets a file's last access and modification times to t (seconds since
// 1970). Returns 0 or the Windows error number.
unsigned SetFileTime(const std::string& path, int64_t t);

// Deletes a file (not a directory). Returns 0 or the Windows error number.
unsigned DeleteFile(const std::string& path);

// Renames a file, replacing a file of the new name. Returns 0 or the Windows
// error number.
unsigned RenameReplacing(const std::string& from, const std::string& to);

// Opens a file for reading and writing, creating it when missing but never
// truncating it; positioned at its start. Null with the last error set when
// it cannot be opened. The caller closes the stream.
std::FILE* OpenForUpdate(const std::string& path);

// The modification time of path in seconds since 1970 (symbolic links
// followed). Returns 0 or the Windows error number.
unsigned GetModificationTime(const std::string& path, int64_t* seconds);

// The spelling on disk of an application path looked up without regard to
// case, one component at a time: each component that does not exist as
// written takes the name of the directory's entry that equals it without
// regard to case (lettercase::EqualNames: under UTF-8 every letter by its
// Unicode case; the first in byte order when several do). From the first
// component that matches nothing on, the rest stays as written, so opening
// the result fails as for the path itself.
std::string FindPathNoCase(const std::string& path);

// Whether a component of below ("/a/b"), taken one at a time after root,
// is a symbolic link; the look ends at the first component that is not
// there.
bool HasLinkBelow(const std::string& root, std::string_view below);

// The length in bytes and the modification time (seconds since 1970) of an
// open file. Returns 0 or the Windows error number.
unsigned GetOpenFileFacts(std::FILE* file, int64_t* length, int64_t* mtime);

// Writes size bytes at the absolute offset of an open stream (64-bit, so a
// file may grow past 2 GiB) and flushes them. Returns 0 or the Windows
// error number.
unsigned WriteFileAt(std::FILE* file, int64_t offset, const void* data, size_t size);

// Moves an open stream to the absolute offset (64-bit). Returns 0 or the
// Windows error number.
unsigned SeekFile(std::FILE* file, int64_t offset);
// The offset of an open stream (64-bit); -1 when it cannot be told.
int64_t FilePosition(std::FILE* file);

// Creates or truncates path and writes length filler bytes into it (only
// the length carries meaning). Returns 0 or the Windows error number.
unsigned WriteFileOfLength(const std::string& path, size_t length);

// The bytes of the volume holding path that the calling user may still
// write (GetDiskFreeSpaceEx's caller-available count). Returns 0 or the
// Windows error number.
unsigned GetDiskFreeBytes(const std::string& path, uint64_t* bytes);
// All free bytes of the volume holding path, those reserved for the
// administrator included (GetDiskFreeSpaceEx's total free count). Returns
// 0 or the Windows error number.
unsigned GetDiskFreeTotalBytes(const std::string& path, uint64_t* bytes);

// Sets the access and modification times of an open file to t (seconds
// since 1970). Returns 0 or the Windows error number.
unsigned SetOpenFileTime(std::FILE* file, int64_t t);

}  // namespace platform
