// The registry calls the service and the engine read their configuration
// through, with Windows result codes.
//
// The whole registry is one file (platform/regfile.h) named by the
// environment variable FENNOR_REGISTRY, default /etc/fennor/registry.reg. A
// missing file is an empty registry; anything but a regular file (a FIFO, a
// device) is refused like a malformed file. The file is parsed once and parsed
// again only when it changed (device, inode, size or times); a malformed
// file makes every call fail with ERROR_BADDB, and RegErrorText names the
// file, the line and the fault (it is also printed once to standard error).
// Writes are atomic: under an exclusive lock on the file's directory the
// file is re-read, changed, written to a new file (the old file's mode and
// owner kept; 0600 for a file made new), flushed and renamed over the old
// one. A registry path that is a symbolic link is resolved once: the new
// file is written beside the link's target and replaces the target, so the
// link stays. Opening a key with
// write access needs write access to the file and its directory, else
// ERROR_ACCESS_DENIED.
//
// Key and value names are UTF-8 bytes as the file spells them and compare
// without regard to case (FoldedRegName: under UTF-8 every letter by its
// Unicode case, under Windows-1252 that code page's case table, character
// by character); subkeys enumerate sorted without case, values in
// the order they were added. HKEY_CLASSES_ROOT is HKEY_LOCAL_MACHINE\SOFTWARE\Classes; the
// "Content Type" of an extension key (".pdf") not given in the file comes
// from /etc/mime.types (FENNOR_MIME_TYPES names another file). The font
// key HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Fonts
// always exists and is read-only: its values are those the file gives it,
// then the system's fonts (platform/fonts.h) that the file does not name;
// write access to it or below it is ERROR_ACCESS_DENIED.
//
// Handles are used by one thread at a time; the calls themselves may be
// made from any thread.
#pragma once

#include <memory>
#include <string>

#include "platform/logon.h"
#include "platform/regfile.h"
#include "platform/winerror.h"

namespace platform {

struct RegKeyHandle;
using HKEY = RegKeyHandle*;

// The predefined root keys; they need not be closed.
extern HKEY const HKEY_CLASSES_ROOT;
extern HKEY const HKEY_CURRENT_USER;
extern HKEY const HKEY_LOCAL_MACHINE;

// Access rights of a key handle.
constexpr unsigned KEY_QUERY_VALUE = 0x0001;
constexpr unsigned KEY_SET_VALUE = 0x0002;
constexpr unsigned KEY_CREATE_SUB_KEY = 0x0004;
constexpr unsigned KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr unsigned KEY_NOTIFY = 0x0010;
constexpr unsigned KEY_READ = 0x20019;
constexpr unsigned KEY_WRITE = 0x20006;
constexpr unsigned KEY_ALL_ACCESS = 0xF003F;


// What RegCreateKeyEx did.
constexpr unsigned REG_CREATED_NEW_KEY = 1;
constexpr unsigned REG_OPENED_EXISTING_KEY = 2;

// What a change notification watches.
constexpr unsigned REG_NOTIFY_CHANGE_NAME = 0x1;
constexpr unsigned REG_NOTIFY_CHANGE_ATTRIBUTES = 0x2;
constexpr unsigned REG_NOTIFY_CHANGE_LAST_SET = 0x4;
constexpr unsigned REG_NOTIFY_CHANGE_SECURITY = 0x8;

// Opens the existing key subkey (a path of names separated by "\"; empty or
// null: key itself) below key with the access rights asked for. On success
// *result is a new handle the caller closes with RegCloseKey. Errors:
// ERROR_FILE_NOT_FOUND for a missing key, ERROR_ACCESS_DENIED for write
// access to a read-only registry, ERROR_INVALID_PARAMETER for a name the
// registry cannot hold.
long RegOpenKeyEx(HKEY key, const char* subkey, unsigned options, unsigned access, HKEY* result);

// Opens subkey below key, creating it and the keys above it when missing
// (which needs KEY_CREATE_SUB_KEY on key). *disposition, when given, says
// REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
long RegCreateKeyEx(HKEY key, const char* subkey, unsigned access, HKEY* result, unsigned* disposition);

// Closes a handle from RegOpenKeyEx or RegCreateKeyEx; predefined keys stay.
long RegCloseKey(HKEY key);

// Reads a value (null or empty name: the default value). *type and the
// data are set when asked for; *size gives the buffer's size and receives
// the data's length. Without data only the length is returned; a short
// buffer gives ERROR_MORE_DATA with the length needed in *size. A missing
// value is ERROR_FILE_NOT_FOUND. Texts are Windows-1252 with their NULs.
long RegQueryValueEx(HKEY key, const char* name, unsigned* type, unsigned char* data, unsigned* size);

// Reads a text value as UTF-8, unchanged from the file: for the texts that
// name files, directories and keys (on Linux these are UTF-8 bytes, which
// the Windows-1252 form would mangle). *type is set; a value of a type that
// is no text gives an empty *text. Result codes as RegQueryValueEx.
long RegQueryValueUtf8(HKEY key, const char* name, unsigned* type, std::string* text);

// Writes a value of any type; size bytes of data are stored as given.
long RegSetValueEx(HKEY key, const char* name, unsigned type, const unsigned char* data, unsigned size);

// The name of the index-th subkey in sorted order. *name_size gives the
// buffer's size with room for the NUL and receives the name's length; a
// short buffer gives ERROR_MORE_DATA, an index past the end
// ERROR_NO_MORE_ITEMS.
long RegEnumKeyEx(HKEY key, unsigned index, char* name, unsigned* name_size);

// The index-th value: its name as RegEnumKeyEx gives key names, and its
// type and data as RegQueryValueEx gives them (each optional).
long RegEnumValue(HKEY key, unsigned index, char* name, unsigned* name_size, unsigned* type, unsigned char* data,
                  unsigned* data_size);

// Counts and longest lengths of the key's subkeys and values (each optional).
long RegQueryInfoKey(HKEY key, unsigned* subkeys, unsigned* max_subkey_length, unsigned* values,
                     unsigned* max_value_name_length, unsigned* max_value_length);

// Removes a value; ERROR_FILE_NOT_FOUND when it does not exist.
long RegDeleteValue(HKEY key, const char* name);

// Removes the subkey (not empty) with its values; a key that has subkeys of
// its own is ERROR_ACCESS_DENIED.
long RegDeleteKey(HKEY key, const char* subkey);

// A change notification armed on one key: it becomes signalled once the
// key (with its subtree when asked) changed in a way its filter names. A
// key that is deleted counts as changed; a file that is malformed signals
// nothing until it is mended. Like the Windows event, it signals once: arm a
// new one to see further changes.
class RegChangeNotification {
 public:
  ~RegChangeNotification();
  RegChangeNotification(const RegChangeNotification&) = delete;
  RegChangeNotification& operator=(const RegChangeNotification&) = delete;

  // A descriptor that becomes readable when the registry file's directory
  // changes; a caller waiting on several sources polls it and then calls
  // Check.
  int fd() const { return fd_; }
  // Takes the pending directory events; true once the key has changed.
  bool Check();
  // Waits up to timeout_ms (negative: without limit) for a change; true
  // when the key changed.
  bool Wait(int timeout_ms);

 private:
  friend long RegNotifyChangeKeyValue(HKEY, bool, unsigned, std::unique_ptr<RegChangeNotification>*);
  RegChangeNotification() = default;
  // The watched key's state as a text; false while the file is unreadable.
  bool Fingerprint(std::string* out) const;

  int fd_ = -1;
  // Who armed it: the file is read again as that account, also by a thread
  // that impersonates another since.
  FileIdentity reader_;
  std::string file_path_;
  std::string file_name_;
  HKEY key_ = nullptr;  // an own copy of the watched handle
  bool subtree_ = false;
  unsigned filter_ = 0;
  std::string fingerprint_;
  bool signalled_ = false;
};

// Arms a change notification on key (which needs KEY_NOTIFY); the file's
// directory is watched with inotify (saves replace the file).
long RegNotifyChangeKeyValue(HKEY key, bool watch_subtree, unsigned filter,
                             std::unique_ptr<RegChangeNotification>* notification);

// The registry file's path: the one FENNOR_REGISTRY names, else the default.
std::string RegistryPath();

// The path FENNOR_REGISTRY names, "" when it is not set. The only reader of
// that variable.
std::string ConfiguredRegistryPath();

// The text of a registry result code, empty when it has none; for
// ERROR_BADDB the fault of the file.
std::string RegErrorText(long code);

// Why the registry file gives no keys, naming the file: its fault (it is
// malformed, unreadable or not a regular file), or that it or its directory
// is missing. Empty when the file was read.
std::string RegistryFileStatusText();

}  // namespace platform
