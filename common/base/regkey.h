// GRegKey: the one way the service and the engine read and write the
// registry. A GRegKey opens one key for its lifetime; reads take a default
// so that a missing key or value never fails; writes raise C019 ("Registry
// update error") unless asked to be quiet. FOpenRetry: the file open that
// waits out a shortage of file handles.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/base/gstr.h"
#include "platform/registry.h"

class GRegKey {
 public:
  // Opens the key path below root (a predefined key), or with create makes
  // it when missing. With search (and without create), a path that does not
  // open is shortened character by character until a prefix of it opens
  // (see Open). A key that fails to open stays usable: reads give their
  // defaults, counts -1, enumerations null and writes false.
  GRegKey(platform::HKEY root, const GStr& path, bool create, bool search = false);

  // The subkey name of parent, which must stay open while this key lives;
  // the path is the parent's path, "\" and name.
  GRegKey(const GRegKey& parent, const GStr& name, bool create, bool search = false);

  // Closes the key.
  ~GRegKey();

  GRegKey(const GRegKey&) = delete;
  GRegKey& operator=(const GRegKey&) = delete;

  // Makes or opens subkey below root with read and write access; when write
  // access is denied the key is opened read-only. The result code stays in
  // the key (GetError).
  void Create(platform::HKEY root, const GStr& subkey);

  // Opens subkey below root for reading. With search, when it does not open,
  // ever shorter prefixes of subkey are tried, down to two characters after
  // its last "\" (three characters when it has none), the last of them
  // included; the path loses the characters removed, so the module name
  // "shop2" finds the key "shop" (or "sh"), never "s".
  void Open(platform::HKEY root, const GStr& subkey, bool search);

  // The value as a number when it is a REG_DWORD; else default_value.
  uint32_t GetDWORD(const char* name, uint32_t default_value);

  // The text of a REG_SZ value, or of a REG_MULTI_SZ value with its strings
  // joined by line feeds; for anything else (a REG_EXPAND_SZ too) a copy of
  // default_value, or null when that is null. The text lives in the key
  // until the next GetString, EnumKey or EnumValue.
  const char* GetString(const char* name, const char* default_value);

  // As GetString, but the text as UTF-8, unchanged from the registry file:
  // for texts that name files, directories and keys.
  const char* GetPathString(const char* name, const char* default_value);

  // The value's type and its data as the registry hands them out (texts in
  // Windows-1252 with their NUL); false when the key is not open or the
  // value cannot be read.
  bool GetValue(const char* name, unsigned* type, std::string* data);

  // The value's registry type, or -1 when the key is not open or the value
  // does not exist.
  int GetValueType(const char* name);

  // The length of the value's data in bytes, or -1 when the key is not open
  // or the value does not exist.
  long GetValueLength(const char* name);

  // The number of subkeys or values, -1 when the key is not open or the
  // count cannot be read.
  int GetSubKeyCount();
  int GetValueCount();

  // The name of the subkey (up to 255 characters) or value (up to the
  // registry's longest value name, so that no value of a key is passed over)
  // at index; null at the end, on failure or when the key is not open. Lives
  // like GetString's.
  const char* EnumKey(int index);
  const char* EnumValue(int index);

  // Writes a text (null: the empty text) with the given type; for
  // REG_MULTI_SZ each line of the text becomes one string. False without
  // writing when the key is not open. A failed write raises C019, or with
  // quiet returns false.
  bool SetString(const char* name, const char* text, unsigned type = platform::REG_SZ, bool quiet = false);

  // Writes the 4 bytes of value with the given type; failures as SetString.
  bool SetDWORD(const char* name, uint32_t value, unsigned type = platform::REG_DWORD, bool quiet = false);

  // The text of the last result code ("Unable to fetch error message!" when
  // it has none); it lives in the key until the next call.
  const char* ErrorText();

  // The result code of the last registry call (0: success).
  long GetError() const { return error_; }

  // Whether the key is open.
  bool IsOpen() const { return key_ != nullptr; }

  // The key's path as given, shortened by the prefix search.
  const GStr& GetPath() const { return path_; }

 private:
  // Raises C019 for a failed write of the value name.
  [[noreturn]] void ThrowError(const char* name);
  // Copies default_value into the buffer; null for null.
  const char* DefaultText(const char* default_value);
  // Keeps size bytes of a REG_SZ or REG_MULTI_SZ text in the buffer (the
  // strings of a multi-string joined by line feeds) and returns it.
  const char* KeepText(const char* data, unsigned size, unsigned type);
  bool Write(const char* name, unsigned type, const void* data, unsigned size, bool quiet);

  platform::HKEY root_;
  platform::HKEY key_ = nullptr;
  GStr path_;
  GStr buffer_;
  int32_t error_ = 0;
  char message_[256] = {};
};

// Opens a file as fopen does (shared: nothing is denied to other openers).
// While the process or the system has no file handle left (EMFILE or
// ENFILE), waits one second and tries again, up to 32 attempts in all; any
// other failure, or success, ends the attempts. The stream, or null.
std::FILE* FOpenRetry(const char* filename, const char* mode);
