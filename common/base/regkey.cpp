// The registry key wrapper and the file open with retry.
#include "common/base/regkey.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/sysutil.h"
#include "platform/lasterror.h"

namespace {

// Rights of a key opened for reading, and for reading and writing.
constexpr unsigned kReadAccess = platform::KEY_READ;
constexpr unsigned kReadWriteAccess = platform::KEY_READ | platform::KEY_WRITE;

// Key names are read into a buffer of this size, NUL included; value names
// into one that holds the longest name the registry allows.
constexpr unsigned kNameBufferSize = 256;
// The extra character holds the NUL, so a name of the full permitted length still fits.
constexpr unsigned kValueNameBufferSize = platform::kRegMaxValueNameLength + 1;

// The prefix search keeps this many characters after the last "\", or
// this many in all when the path has none.
constexpr size_t kShortestLastName = 2;
// Without a backslash, "shop2" is tried as "shop" and "sho" and no further.
constexpr size_t kShortestPath = 3;

// The waits fall between attempts, so 32 attempts mean at most 31 waits; a caller can be blocked
// for about half a minute.
constexpr int kOpenAttempts = 32;
constexpr auto kOpenRetryWait = std::chrono::seconds(1);

}  // namespace

// path_ is set before the key is opened because the prefix search in Open shortens it in place.
// With create, search is ignored. A registry failure does not throw here; callers learn of it from
// IsOpen or GetError.
GRegKey::GRegKey(platform::HKEY root, const GStr& path, bool create, bool search) : root_(root), path_(path) {
  if (create) {
    Create(root, path);
  } else {
    Open(root, path, search);
  }
}

// The name is opened relative to the parent's handle, while path_ is built from the parent's path
// as it stands after any prefix search of its own. Characters that this key's search removes
// therefore come off the end of name.
GRegKey::GRegKey(const GRegKey& parent, const GStr& name, bool create, bool search)
    : root_(parent.key_), path_(parent.path_ + "\\" + name) {
  if (create) {
    Create(parent.key_, name);
  } else {
    Open(parent.key_, name, search);
  }
}

GRegKey::~GRegKey() {
  if (key_ != nullptr) platform::RegCloseKey(key_);
}

void GRegKey::Create(platform::HKEY root, const GStr& subkey) {
  root_ = root;
  error_ = static_cast<int32_t>(platform::RegCreateKeyEx(root, subkey.c_str(), kReadWriteAccess, &key_, nullptr));
  // A caller without write rights can still read an existing key. error_ then holds the result of
  // the second open, so a key that opened read-only reports success here, and the missing right
  // shows only when a write fails.
  if (error_ == platform::ERROR_ACCESS_DENIED) {
    error_ = static_cast<int32_t>(platform::RegOpenKeyEx(root, subkey.c_str(), 0, kReadAccess, &key_));
  }
  // The other methods test key_ for null to see whether the key is open, so a failed call must not
  // leave anything else in it.
  if (error_ != 0) key_ = nullptr;
}

void GRegKey::Open(platform::HKEY root, const GStr& subkey, bool search) {
  root_ = root;
  error_ = static_cast<int32_t>(platform::RegOpenKeyEx(root, subkey.c_str(), 0, kReadAccess, &key_));
  if (error_ == 0) return;
  key_ = nullptr;
  if (!search) return;
  GStr prefix = subkey;
  const long slash = prefix.ReverseFind('\\');
  // For "Software\shop2" the backslash is at index 8, so shortest is 8 + 1 + 2 = 11. The 14
  // characters are cut to 13, 12 and 11, which tries "shop", "sho" and "sh". The parts before the
  // last backslash are never shortened.
  const size_t shortest = slash >= 0 ? static_cast<size_t>(slash) + 1 + kShortestLastName : kShortestPath;
  while (prefix.GetLength() > shortest) {
    prefix.Truncate(prefix.GetLength() - 1);
    // path_ loses one character for each one cut from prefix, so it names the key that really
    // opened. It may be shorter than subkey when Open is called directly, hence the test for
    // empty. If no prefix opens, path_ stays shortened and error_ is that of the last attempt.
    if (!path_.IsEmpty()) path_.Truncate(path_.GetLength() - 1);
    error_ = static_cast<int32_t>(platform::RegOpenKeyEx(root, prefix.c_str(), 0, kReadAccess, &key_));
    if (error_ == 0) return;
    key_ = nullptr;
  }
}

uint32_t GRegKey::GetDWORD(const char* name, uint32_t default_value) {
  if (key_ == nullptr) return default_value;
  uint32_t value = 0;
  unsigned type = 0;
  unsigned size = sizeof value;
  error_ = static_cast<int32_t>(
      platform::RegQueryValueEx(key_, name, &type, reinterpret_cast<unsigned char*>(&value), &size));
  // A value of another type gives the default although error_ is 0, so GetError alone does not
  // tell whether the default was used.
  if (error_ != 0 || type != platform::REG_DWORD) return default_value;
  return value;
}

const char* GRegKey::DefaultText(const char* default_value) {
  if (default_value == nullptr) return nullptr;
  // The default is copied so that the result lives in the key like a text that was read, whatever
  // happens to the caller's string.
  buffer_ = default_value;
  return buffer_.c_str();
}

const char* GRegKey::GetString(const char* name, const char* default_value) {
  if (key_ == nullptr) return DefaultText(default_value);
  unsigned type = 0;
  unsigned size = 0;
  // The first query passes no data pointer and fetches only type and size; the second fills a
  // buffer of that size. The type is tested again afterwards because the value can be rewritten
  // between the two calls.
  error_ = static_cast<int32_t>(platform::RegQueryValueEx(key_, name, &type, nullptr, &size));
  if (error_ != 0 || (type != platform::REG_SZ && type != platform::REG_MULTI_SZ)) return DefaultText(default_value);
  std::string data(size, '\0');
  error_ = static_cast<int32_t>(
      platform::RegQueryValueEx(key_, name, &type, reinterpret_cast<unsigned char*>(data.data()), &size));
  if (error_ != 0 || (type != platform::REG_SZ && type != platform::REG_MULTI_SZ)) return DefaultText(default_value);
  return KeepText(data.data(), size, type);
}

const char* GRegKey::GetPathString(const char* name, const char* default_value) {
  if (key_ == nullptr) return DefaultText(default_value);
  unsigned type = 0;
  std::string text;
  error_ = static_cast<int32_t>(platform::RegQueryValueUtf8(key_, name, &type, &text));
  if (error_ != 0 || (type != platform::REG_SZ && type != platform::REG_MULTI_SZ)) return DefaultText(default_value);
  return KeepText(text.data(), static_cast<unsigned>(text.size()), type);
}

const char* GRegKey::KeepText(const char* data, unsigned size, unsigned type) {
  // The buffer has room for a NUL past the data, so a text stored without
  // its own NUL still ends within the value's data.
  char* text = buffer_.GetBuffer(size);
  std::memcpy(text, data, size);
  text[size] = '\0';
  if (type == platform::REG_MULTI_SZ) {
    // Each NUL that ends one string and is followed by another becomes a line feed.
    for (unsigned i = 0; i + 1 < size; ++i) {
      if (text[i] == '\0' && text[i + 1] != '\0') text[i] = '\n';
    }
  }
  buffer_.ReleaseBuffer();
  return buffer_.c_str();
}

bool GRegKey::GetValue(const char* name, unsigned* type, std::string* data) {
  if (key_ == nullptr) return false;
  unsigned size = 0;
  error_ = static_cast<int32_t>(platform::RegQueryValueEx(key_, name, type, nullptr, &size));
  if (error_ != 0) return false;
  data->assign(size, '\0');
  error_ = static_cast<int32_t>(
      platform::RegQueryValueEx(key_, name, type, reinterpret_cast<unsigned char*>(data->data()), &size));
  if (error_ != 0) return false;
  // The second query reports the bytes it actually delivered, which may be fewer than the first
  // one announced.
  data->resize(size);
  return true;
}

int GRegKey::GetValueType(const char* name) {
  if (key_ == nullptr) return -1;
  unsigned type = 0;
  error_ = static_cast<int32_t>(platform::RegQueryValueEx(key_, name, &type, nullptr, nullptr));
  return error_ == 0 ? static_cast<int>(type) : -1;
}

long GRegKey::GetValueLength(const char* name) {
  if (key_ == nullptr) return -1;
  unsigned size = 0;
  error_ = static_cast<int32_t>(platform::RegQueryValueEx(key_, name, nullptr, nullptr, &size));
  return error_ == 0 ? static_cast<long>(size) : -1;
}

int GRegKey::GetSubKeyCount() {
  if (key_ == nullptr) return -1;
  unsigned count = 0;
  error_ = static_cast<int32_t>(platform::RegQueryInfoKey(key_, &count, nullptr, nullptr, nullptr, nullptr));
  return error_ == 0 ? static_cast<int>(count) : -1;
}

int GRegKey::GetValueCount() {
  if (key_ == nullptr) return -1;
  unsigned count = 0;
  error_ = static_cast<int32_t>(platform::RegQueryInfoKey(key_, nullptr, nullptr, &count, nullptr, nullptr));
  return error_ == 0 ? static_cast<int>(count) : -1;
}

// Callers count index up from 0 until null comes back. Each name replaces the last text in
// buffer_, so a name needed beyond the next read must be copied first. Negative indexes are
// refused before the cast would turn them into huge positive ones.
const char* GRegKey::EnumKey(int index) {
  if (key_ == nullptr || index < 0) return nullptr;
  unsigned size = kNameBufferSize;
  char* name = buffer_.GetBuffer(kNameBufferSize);
  error_ = static_cast<int32_t>(platform::RegEnumKeyEx(key_, static_cast<unsigned>(index), name, &size));
  buffer_.ReleaseBuffer(error_ == 0 ? size : 0);
  return error_ == 0 ? buffer_.c_str() : nullptr;
}

const char* GRegKey::EnumValue(int index) {
  if (key_ == nullptr || index < 0) return nullptr;
  unsigned size = kValueNameBufferSize;
  char* name = buffer_.GetBuffer(kValueNameBufferSize);
  error_ = static_cast<int32_t>(
      platform::RegEnumValue(key_, static_cast<unsigned>(index), name, &size, nullptr, nullptr, nullptr));
  buffer_.ReleaseBuffer(error_ == 0 ? size : 0);
  return error_ == 0 ? buffer_.c_str() : nullptr;
}

bool GRegKey::Write(const char* name, unsigned type, const void* data, unsigned size, bool quiet) {
  // A key that is not open gives false even without quiet; only a write the registry itself
  // refuses raises the exception.
  if (key_ == nullptr) return false;
  error_ = static_cast<int32_t>(
      platform::RegSetValueEx(key_, name, type, static_cast<const unsigned char*>(data), size));
  if (error_ == 0) return true;
  if (quiet) return false;
  ThrowError(name);
}

bool GRegKey::SetString(const char* name, const char* text, unsigned type, bool quiet) {
  GStr data = text != nullptr ? text : "";
  const size_t length = data.GetLength();
  if (type == platform::REG_MULTI_SZ) {
    // The strings, each ending in a NUL, and the empty string that ends the list.
    data += '\0';
    for (size_t i = 0; i < length; ++i) {
      if (data[i] == '\n') data.SetAt(i, '\0');
    }
    return Write(name, type, data.c_str(), static_cast<unsigned>(length + 2), quiet);
  }
  return Write(name, type, data.c_str(), static_cast<unsigned>(length + 1), quiet);
}

bool GRegKey::SetDWORD(const char* name, uint32_t value, unsigned type, bool quiet) {
  unsigned char bytes[4];
  // The bytes are laid out low byte first whatever the machine's order: 0x12345678 is stored as 78
  // 56 34 12.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  return Write(name, type, bytes, sizeof bytes, quiet);
}

const char* GRegKey::ErrorText() {
  std::string text = platform::RegErrorText(error_);
  if (text.empty()) text = "Unable to fetch error message!";
  // Longer texts are cut to 255 characters. message_ is separate from buffer_, so asking for the
  // error leaves a text returned by GetString intact.
  std::snprintf(message_, sizeof message_, "%s", text.c_str());
  return message_;
}

void GRegKey::ThrowError(const char* name) {
  refptr<GErrMsg> message = new GErrMsg('C', 19);
  message->SetParam("name", name != nullptr ? name : "");
  message->SetParam("keyname", GStr::Printf("HKEY_LOCAL_MACHINE\\%s", path_.c_str()));
  message->SetParam("reason", ErrorText());
  message->SetParam("user", GetTokenUserName(true, false));
  // The exception is thrown as a pointer, so handlers must catch GFatalExc*. The local refptr
  // holds a reference to the message while its parameters are set, and gives it up as the stack
  // unwinds.
  throw new GFatalExc(message.get(), true);
}

std::FILE* FOpenRetry(const char* filename, const char* mode) {
  platform::SetLastError(0);
  for (int attempt = 1;; ++attempt) {
    errno = 0;
    std::FILE* file = std::fopen(filename, mode);
    if (file != nullptr) return file;
    // errno is saved at once because the calls that follow may change it.
    const int error = errno;
    platform::SetLastError(platform::ErrnoToWin32(error));
    // The attempt count is tested before sleeping, so the last failure returns without a further
    // wait.
    if ((error != EMFILE && error != ENFILE) || attempt == kOpenAttempts) return nullptr;
    std::this_thread::sleep_for(kOpenRetryWait);
  }
}
