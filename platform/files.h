// File-system calls the engine's system utilities need, with Windows error
// numbers: path spelling, attributes, directory listings, new files created
// exclusively and the private directory inside a shared temporary folder.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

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

// One entry of a directory listing.
struct DirectoryEntry {
  std::string name;
  bool is_directory = false;
  bool is_regular = false;  // a regular file (not a link, device, pipe or socket)
  uint64_t size = 0;        // 0 for directories and symbolic links
  int64_t mtime = 0;        // last modification, seconds since 1970
};

// The entries of a directory without "." and "..". Symbolic links are not
// followed: they are listed as files of size 0. Returns 0 or the Windows
// error number.
unsigned ListDirectory(const std::string& path, std::vector<DirectoryEntry>* entries);

// Creates a new, empty file for reading and writing, only if the name is not
// taken, never through a symbolic link, readable only by the owner (0600),
// and closes it; with remove_after the file is deleted again at once (a
// probe that the directory takes new files). Returns 0, 80 when the name
// exists, or another Windows error number.
unsigned CreateNewFile(const std::string& path, bool remove_after);

// Makes sure path is a directory of the calling user's own, not a symbolic
// link, that nobody else may enter (mode 0700): creates it when missing and
// takes the group and other permissions away when it is ours. Returns 0, or
// 5 when the name belongs to another user or is not a directory, or another
// Windows error number.
unsigned MakePrivateDirectory(const std::string& path);

// True when path names an existing directory (symbolic links followed).
bool IsDirectory(const std::string& path);

// True when something exists under path (symbolic links not followed).
bool PathExists(const std::string& path);

// Whether path names a regular file (symbolic links not followed), and its
// modification time (seconds since 1970).
bool IsRegularFile(const std::string& path, int64_t* mtime);

// Deletes a file (not a directory). Returns 0 or the Windows error number.
unsigned DeleteFile(const std::string& path);

// Renames a file, replacing a file of the new name. Returns 0 or the Windows
// error number.
unsigned RenameReplacing(const std::string& from, const std::string& to);

// Opens a file for reading and writing, creating it when missing but never
// truncating it; positioned at its start. Null with the last error set when
// it cannot be opened. The caller closes the stream.
std::FILE* OpenForUpdate(const std::string& path);

}  // namespace platform
