// Loading type libraries: from a file, from the registry's TypeLib keys,
// from text, and the program's own library compiled into the executable.
#include "platform/typeinfo.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "platform/adsi.h"
#include "platform/charclass.h"
#include "platform/registry.h"
#include "platform/typelibrary.h"

namespace platform {

// The program's own library and the directory objects' library (generated
// from typelib_own.xml and typelib_ads.xml).
extern const unsigned char kOwnTypeLibXml[];
extern const size_t kOwnTypeLibXmlSize;
extern const unsigned char kAdsTypeLibXml[];
extern const size_t kAdsTypeLibXmlSize;

namespace {

// The largest library file read; larger ones are refused unread.
constexpr uintmax_t kMaxTypeLibFile = uintmax_t{16} << 20;

// A library compiled in as XML bytes; null when they do not read.
ITypeLib* ReadCompiledInLibrary(const unsigned char* bytes, size_t size) {
  TypeLibrary* library = nullptr;
  ReadTypeLibXml(std::string_view(reinterpret_cast<const char*>(bytes), size), &library);
  return library;
}

// The program's own library, read once and kept for the process.
ITypeLib* OwnTypeLibrary() {
  // A static local is initialised once even when threads race for it. A failed read is kept as
  // well: the null stays for the life of the process and is not tried again.
  static ITypeLib* const own = ReadCompiledInLibrary(kOwnTypeLibXml, kOwnTypeLibXmlSize);
  return own;
}

// The directory objects' library, read once and kept for the process.
ITypeLib* AdsTypeLibrary() {
  static ITypeLib* const ads = ReadCompiledInLibrary(kAdsTypeLibXml, kAdsTypeLibXmlSize);
  return ads;
}

// Answers a compiled-in library with a new reference.
HRESULT AnswerCompiledIn(ITypeLib* compiled_in, ITypeLib** library) {
  if (!compiled_in) return Hr(TYPE_E_CANTLOADLIBRARY);
  // The static pointer keeps the first reference, so the caller's Release cannot destroy the
  // shared library.
  compiled_in->AddRef();
  *library = compiled_in;
  return kOk;
}

// Whether path names the running executable.
bool IsOwnExecutable(const std::string& path) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return false;
  // Compares the files themselves, not their spelling, so a relative path or a link to the
  // executable matches too. A path that does not exist sets error and answers false.
  return std::filesystem::equivalent(path, self, error) && !error;
}

}  // namespace

// The output is written on failure too, with whatever the reader left in loaded, which starts as
// null.
HRESULT LoadTypeLibFromXml(std::string_view xml, ITypeLib** library) {
  if (!library) return Hr(E_POINTER);
  TypeLibrary* loaded = nullptr;
  const HRESULT result = ReadTypeLibXml(xml, &loaded);
  *library = loaded;
  return result;
}

// Tries the compiled-in libraries first and the file system last. The output is cleared before any
// other check, so the failures found here leave it null.
HRESULT LoadTypeLib(const char16_t* file, ITypeLib** library) {
  if (!library) return Hr(E_POINTER);
  *library = nullptr;
  if (!file || !*file) return Hr(E_INVALIDARG);
  const std::string path = NameOfWide(file);
  // This is a comparison of names alone; no file of that name has to exist.
  if (charclass::EqualsNoCase(path, kAdsTypeLibFile)) return AnswerCompiledIn(AdsTypeLibrary(), library);
  if (IsOwnExecutable(path)) return AnswerCompiledIn(OwnTypeLibrary(), library);
  struct stat info {};
  // Checked before opening, since a directory holds no text and opening a named pipe could block.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return Hr(TYPE_E_CANTLOADLIBRARY);
  if (static_cast<uintmax_t>(info.st_size) > kMaxTypeLibFile) return Hr(TYPE_E_SIZETOOBIG);
  std::ifstream in(path, std::ios::binary);
  if (!in) return Hr(TYPE_E_CANTLOADLIBRARY);
  std::string text;
  text.reserve(static_cast<size_t>(info.st_size));
  constexpr size_t kChunk = 65536;
  char chunk[kChunk];
  // The last read usually comes up short and sets the fail state, so gcount must be asked as well:
  // 70000 bytes arrive as 65536, then 4464, and the next read counts 0 and ends the loop.
  while (in.read(chunk, kChunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<size_t>(in.gcount()));
    // The size from stat may be out of date if the file grows meanwhile, so the limit is applied
    // again to what was really read.
    if (text.size() > kMaxTypeLibFile) return Hr(TYPE_E_SIZETOOBIG);
  }
  return LoadTypeLibFromXml(text, library);
}

HRESULT LoadTypeLibEx(const char16_t* file, REGKIND, ITypeLib** library) { return LoadTypeLib(file, library); }

HRESULT LoadRegTypeLib(const Guid& guid, uint16_t major, uint16_t minor, LCID, ITypeLib** library) {
  if (!library) return Hr(E_POINTER);
  *library = nullptr;
  const std::u16string wide = StringFromClsid(guid);
  char version[16];
  // The version parts are written in hexadecimal: version 10.0 is looked up as "a.0".
  std::snprintf(version, sizeof version, "%x.%x", major, minor);
  // The braces, digits and dashes of a GUID text are all ASCII, so narrowing character by
  // character loses nothing.
  const std::string key_path = "TypeLib\\" + std::string(wide.begin(), wide.end()) + "\\" + version + "\\0\\win64";
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_CLASSES_ROOT, key_path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return Hr(TYPE_E_LIBNOTREGISTERED);
  }
  std::string path;
  unsigned type = 0;
  const long status = RegQueryValueUtf8(key, nullptr, &type, &path);
  // Closed before the status is looked at, so that no return below leaves the key open.
  RegCloseKey(key);
  while (!path.empty() && path.back() == '\0') path.pop_back();
  // Trailing null characters are gone by now, so a value made of nothing else counts as missing.
  if (status != ERROR_SUCCESS || path.empty()) return Hr(TYPE_E_LIBNOTREGISTERED);
  const Bstr wide_path(path);
  // A registered path passes through the same checks as any other, and may name the executable or
  // the directory library.
  return LoadTypeLib(wide_path.get(), library);
}

// Asks both compiled-in libraries in turn and takes the first that knows the GUID. name is written
// only on success.
bool OwnInterfaceName(const Guid& iid, std::string* name) {
  ComPtr<ITypeInfo> info;
  for (ITypeLib* compiled_in : {OwnTypeLibrary(), AdsTypeLibrary()}) {
    if (compiled_in && compiled_in->GetTypeInfoOfGuid(iid, info.Out()) == kOk) break;
  }
  if (!info) return false;
  TYPEATTR* attributes = nullptr;
  info->GetTypeAttr(&attributes);
  // Copied out first, because the attributes must not be used once they are released.
  const TYPEKIND kind = attributes->typekind;
  info->ReleaseTypeAttr(attributes);
  // The GUID may belong to a class or another kind of type, which is no interface.
  if (kind != TKIND_INTERFACE && kind != TKIND_DISPATCH) return false;
  Bstr text;
  info->GetDocumentation(MEMBERID_NIL, text.Out(), nullptr, nullptr, nullptr);
  *name = text.Utf8();
  return true;
}

// Searches the program's own library only, whereas OwnInterfaceName also covers the directory
// objects.
HRESULT OwnTypeInfo(const Guid& iid, ITypeInfo** info) {
  if (!info) return Hr(E_POINTER);
  *info = nullptr;
  ITypeLib* own = OwnTypeLibrary();
  if (!own) return Hr(TYPE_E_CANTLOADLIBRARY);
  return own->GetTypeInfoOfGuid(iid, info);
}

HRESULT DispatchOwnTypeInfo::GetTypeInfoCount(uint32_t* count) {
  if (!count) return Hr(E_INVALIDARG);
  *count = 1;
  return kOk;
}

HRESULT DispatchOwnTypeInfo::GetTypeInfo(uint32_t index, LCID, ITypeInfo** info) {
  if (index != 0) {
    if (info) *info = nullptr;
    return Hr(DISP_E_BADINDEX);
  }
  // A null info is not checked here; OwnTypeInfo answers it with E_POINTER.
  return OwnTypeInfo(DispatchIid(), info);
}

HRESULT DispatchOwnTypeInfo::GetIDsOfNames(const Guid&, char16_t** names, uint32_t count, LCID locale, DISPID* ids) {
  ComPtr<ITypeInfo> info;
  const HRESULT found = GetTypeInfo(0, locale, info.Out());
  if (Failed(found)) return found;
  return DispGetIDsOfNames(info.get(), names, count, ids);
}

HRESULT DispatchOwnTypeInfo::Invoke(DISPID member, const Guid&, LCID locale, uint16_t flags, DISPPARAMS* params,
                                    VARIANT* result, EXCEPINFO* excep_info, uint32_t* arg_error) {
  ComPtr<ITypeInfo> info;
  const HRESULT found = GetTypeInfo(0, locale, info.Out());
  if (Failed(found)) return found;
  // The instance goes on as a void pointer to this DispatchOwnTypeInfo base. A registered member
  // must cast it back to that very type before going to the derived class, since with several
  // bases the addresses can differ.
  return DispInvoke(this, info.get(), member, flags, params, result, excep_info, arg_error);
}

void CoFreeUnusedLibraries() {}

}  // namespace platform
